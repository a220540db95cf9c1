/*
 * Builds the settings form and writes it back to the settings file. The constructor fills the
 * address and key fields from that file, notes which environment variables override it, and keeps
 * a hidden label for problems. Save leads to accept, which checks the fields, writes them and
 * closes the dialog; if a check or the writing fails, it shows the reason and leaves the dialog
 * open for another try. Cancel closes without writing.
 */
#include "app/desktop/SettingsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>

#include "app/Settings.h"
#include "platform/Log.h"

namespace kestrel {

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Settings"));
    setObjectName(QStringLiteral("settingsDialog"));
    setModal(true);
    // The address and key come from the file itself, since accept writes them back there. Values
    // set in the environment are not shown in the fields; the label below names their variables.
    const auto [fileHost, fileKey] = Settings::configFileValues();

    host = new QLineEdit(QString::fromStdString(fileHost), this);
    host->setObjectName(QStringLiteral("serviceHost"));
    host->setPlaceholderText(tr("%1 (the local service)").arg(QString::fromLatin1(Settings::kLocalServiceHost)));
    host->setAccessibleName(tr("Service address"));
    host->setAccessibleDescription(tr("host:port of the identification service; empty for the local service"));

    key = new QLineEdit(QString::fromStdString(fileKey), this);
    key->setObjectName(QStringLiteral("apiKey"));
    key->setEchoMode(QLineEdit::Password);
    // Longer than the 17 characters of a key on purpose: a pasted text of 20 stays whole, so
    // accept can say that it has 20 characters, where a limit of 17 would cut it silently.
    key->setMaxLength(64);
    key->setPlaceholderText(tr("empty: the local service's own key"));
    key->setAccessibleName(tr("API key"));
    key->setAccessibleDescription(tr("17 capital letters and digits, shown masked"));
    showKey = new QCheckBox(tr("Show the key"), this);
    showKey->setObjectName(QStringLiteral("showKey"));
    showKey->setAccessibleDescription(tr("Shows the API key in plain text while checked"));
    // Changes only how the text is drawn; the key in the field stays as it is.
    connect(showKey, &QCheckBox::toggled, this,
            [this](bool shown) { key->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });

    answerWhileRecording = new QCheckBox(tr("&Name the song while recording, and stop there"), this);
    answerWhileRecording->setObjectName(QStringLiteral("answerWhileRecording"));
    answerWhileRecording->setChecked(Settings::load().answerWhileRecording);
    answerWhileRecording->setAccessibleDescription(
        tr("Record asks the service every few seconds and stops at the first song it names"));

    auto* form = new QFormLayout;
    form->addRow(tr("Service &address:"), host);
    form->addRow(tr("API &key:"), key);
    form->addRow(QString(), showKey);
    form->addRow(QString(), answerWhileRecording);

    auto* where = new QLabel(tr("Saved in %1").arg(QString::fromStdString(Settings::configFile().string())), this);
    where->setWordWrap(true);
    where->setForegroundRole(QPalette::PlaceholderText);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QStringList overrides;
    for (const char* variable : {"KESTREL_SERVICE_HOST", "KESTREL_API_KEY"}) {
        // A variable that is set but empty does not count as an override and is not named.
        if (const char* value = std::getenv(variable); value && *value) overrides << QString::fromLatin1(variable);
    }
    auto* overridden = new QLabel(
        tr("%1 is set in the environment and takes precedence over this file.").arg(overrides.join(tr(" and "))), this);
    overridden->setObjectName(QStringLiteral("overridden"));
    overridden->setWordWrap(true);
    // With no override the text would begin without a name, so the label is hidden.
    overridden->setVisible(!overrides.isEmpty());

    // Stays hidden until accept has a reason to show.
    problem = new QLabel(this);
    problem->setObjectName(QStringLiteral("settingsProblem"));
    problem->setWordWrap(true);
    problem->setAccessibleName(tr("Problem"));
    problem->setVisible(false);
    // The palette is changed in a copy and set back, because a widget hands out its own one
    // read-only.
    QPalette warning = problem->palette();
    warning.setColor(QPalette::WindowText, QColor(0xb0, 0x1e, 0x2e));
    problem->setPalette(warning);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setObjectName(QStringLiteral("saveButton"));
    buttons->button(QDialogButtonBox::Save)->setAccessibleDescription(tr("Writes both settings to the settings file"));
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleDescription(tr("Closes without saving"));
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(where);
    layout->addWidget(overridden);
    layout->addWidget(problem);
    layout->addWidget(buttons);
    host->setFocus();
}

// Takes the first reason that applies and stops there: with a bad address and a bad key, only the
// address is reported. Saving is the last link of the chain, so nothing is written unless both
// values are empty or well formed.
void SettingsDialog::accept() {
    // Spaces around a pasted address or key are dropped before the checks, so they neither fail
    // them nor reach the file.
    const std::string hostText = host->text().trimmed().toStdString();
    const std::string keyText = key->text().trimmed().toStdString();
    QString why;
    if (!hostText.empty() && !Settings::isHostPort(hostText))
        why = tr("The service address is not host:port, like 127.0.0.1:8080 or music.example.org");
    else if (!keyText.empty() && !Settings::isApiKey(keyText))
        why = keyText.size() == 1 ? tr("The API key is not 17 capital letters and digits (it has 1 character)")
                                  : tr("The API key is not 17 capital letters and digits (it has %1 characters)")
                                        .arg(keyText.size());
    else if (const std::string failure = Settings::saveToConfigFile(hostText, keyText, answerWhileRecording->isChecked());
             !failure.empty())
        why = tr("The settings could not be saved: %1").arg(QString::fromStdString(failure));
    // Returning without QDialog::accept keeps the dialog open with what was typed. An empty reason
    // means that the file has been written.
    if (!why.isEmpty()) {
        problem->setText(why);
        problem->setVisible(true);
        return;
    }
    // The log names the file only and leaves the key out.
    Log::line("settings saved to %s", Settings::configFile().c_str());
    QDialog::accept();
}

}  // namespace kestrel
