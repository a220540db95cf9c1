// The man page parts made from a parser: help texts reach roff as text, never as requests.
#include "cli/ManPageWriter.h"

#include <gtest/gtest.h>

namespace kestrel::cli {
namespace {

// Backslashes are doubled in C++ source, so "\\&" here is the two characters \&. The cases cover
// both control characters at the start, one after a newline, backslashes, and a dot in mid-line
// that must stay as it is.
TEST(ManPageWriter, EscapesWhatRoffWouldReadAsARequestOrAnEscape) {
    const struct {
        const char* text;
        const char* roff;
    } cases[] = {
        {"plain text", "plain text"},
        {".TH at the start", "\\&.TH at the start"},
        {"'quote at the start", "\\&'quote at the start"},
        {"a\n.SH on a later line", "a\n\\&.SH on a later line"},
        {"C:\\path \\fBbold", "C:\\epath \\efBbold"},
        {"dots . in the middle", "dots . in the middle"},
    };
    for (const auto& c : cases) EXPECT_EQ(ManPageWriter::escaped(c.text), c.roff) << c.text;
}

TEST(ManPageWriter, ListsEverySubcommandWithItsOptionsAndTheSettingsFileNames) {
    CLI::App app{"Top"};
    CLI::App* serve = app.add_subcommand("serve", "Serve it\nfrom the catalog");
    // capture_default_str() takes the value at the time of the call, so `listen` needs its default
    // first. `path` has none captured, and its entry ends without one.
    std::string listen = "127.0.0.1:8080", path;
    serve->add_option("--listen", listen, "Where to listen")->type_name("ADDRESS")->capture_default_str();
    serve->add_option("-k,--key-file", path, "The keys")->type_name("FILE");
    serve->footer("First note.\nSecond note.");
    const CommandOutline top = outline(app);

    // The newline in the description has become a space in outline(), as escaped() keeps newlines.
    // The --help that CLI11 adds to serve must not be listed.
    EXPECT_EQ(ManPageWriter::commands(top),
              ".SS \"kestrel serve [OPTIONS]\"\nServe it from the catalog\n"
              ".TP\n\\fB\\-\\-listen\\fR \\fIADDRESS\\fR\nWhere to listen (default: 127.0.0.1:8080)\n"
              ".TP\n\\fB\\-k\\fR, \\fB\\-\\-key\\-file\\fR \\fIFILE\\fR\nThe keys\n"
              ".PP\nFirst note.\n.PP\nSecond note.\n");
    EXPECT_EQ(ManPageWriter::serveSettings(outline(*serve, {"serve"}), {"key-file"}),
              ".TP\n\\fBkey-file = \\fIFILE\\fR\nThe keys; as \\fB\\-\\-key-file\\fR.\n");
    // A setting without an option is an error, not an empty entry.
    EXPECT_THROW(ManPageWriter::serveSettings(outline(*serve, {"serve"}), {"nonsense"}), std::logic_error);
}

}  // namespace
}  // namespace kestrel::cli
