#pragma once

// Root's side of the conversation with the removal window. The window runs as the
// desktop user, so every message it sends is read as a stranger's: it may only ask for
// what root offers (to hear whether the removal may start, and to start it once), never
// name a folder, a file or a value root would use.
//
// window -> root                      root -> window
//   hello                               welcome {problem?}
//   remove                              row {n} (1..8, as each step ends)
//                                       notice {text}
//                                       finished {outcome, completion, details, problem?}
//   (anything else, or out of turn)     refused {request, reason}
//
// The window closing its end during the work stops every wait: the rest of the work
// is started without being waited for, as the window's close box did when both ran in
// one program.
#include "setup/common/execute_command.h"
#include "setup/common/root_channel.h"
#include "setup/uninstaller/removal.h"

#include <QJsonObject>
#include <QStringList>

namespace halvex::uninstaller {

// The words a RemovalReport travels as.
QString outcomeWord(RemovalReport::Outcome outcome);
QString completionWord(RemovalReport::Completion completion);

// The `finished` message's outcome when the store cannot be trusted: nothing was done.
inline const QString kUntrustedStore = QStringLiteral("untrustedStore");

// `details` cut so that a message carrying them stays well inside one frame; the
// last line then says how many were left out.
QStringList fittingDetails(const QStringList& details);

// Hands the command runner's notices to the window as `notice` messages; a window
// that has gone hears nothing.
setup::Notice noticeTo(setup::Channel& channel);

class RemovalService {
public:
    RemovalService(Removal& removal, setup::Channel& channel) : removal_(removal), channel_(channel) {}

    // Answers the window until it closes its end or breaks the channel's rules. Needs
    // an event dispatcher on the calling thread (QCoreApplication's, or a QThread's):
    // the window's end is watched through it while the work waits for its commands.
    void serve();

    // Whether the work was started (at most once where it touched anything).
    bool removalRan() const { return ran_; }

private:
    enum class State {
        Unwelcomed, // nothing asked yet
        Welcomed,   // the store was found fit; the removal may start
        Stopped,    // the store cannot be trusted: nothing will be done
        Working,
        Done,       // the work ran; nothing more will be done
    };

    void handle(const QJsonObject& message);
    void remove();
    void refuse(const QString& request, const QString& reason);
    // Sends unless the window has gone; a window that went away ends the waits.
    void say(const QJsonObject& message);
    // While the work runs: what the window sends meanwhile, and its end.
    void readDuringWork();

    Removal& removal_;
    setup::Channel& channel_;
    State state_ = State::Unwelcomed;
    bool windowGone_ = false;
    bool ran_ = false;
};

} // namespace halvex::uninstaller
