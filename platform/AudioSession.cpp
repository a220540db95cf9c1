/*
 * Keeps one audio category for the whole process, in an object built on first use.
 */
#include "platform/AudioSession.h"

namespace kestrel {

AudioSession& AudioSession::sharedInstance() {
    static AudioSession session;
    return session;
}

bool AudioSession::setCategory(Category category) {
    current.store(category);
    return true;
}

}  // namespace kestrel
