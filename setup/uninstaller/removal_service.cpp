#include "setup/uninstaller/removal_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>

namespace halvex::uninstaller {

namespace {

QJsonObject message(const QString& verb, std::initializer_list<std::pair<QString, QJsonValue>> values = {}) {
    QJsonObject object{{QStringLiteral("verb"), verb}};
    for (const auto& [key, value] : values) object.insert(key, value);
    return object;
}

// Room left in a frame for everything of the `finished` message but its details.
constexpr qsizetype kDetailsBudget = setup::kMaxFrame - 4 * 1024;

// A request's name as the refusal repeats it: never long enough to make the refusal
// itself too long for a frame.
QString shownRequest(const QString& verb) { return verb.size() > 64 ? verb.left(64) + QStringLiteral("...") : verb; }

// Notices are the runner's own texts; one that would not fit a frame is cut.
constexpr qsizetype kNoticeLimit = 8 * 1024;

} // namespace

QString outcomeWord(RemovalReport::Outcome outcome) {
    switch (outcome) {
    case RemovalReport::Outcome::NotInstalled:
        return QStringLiteral("notInstalled");
    case RemovalReport::Outcome::NoUninstallKey:
        return QStringLiteral("noUninstallKey");
    case RemovalReport::Outcome::Finished:
        break;
    }
    return QStringLiteral("finished");
}

QString completionWord(RemovalReport::Completion completion) {
    switch (completion) {
    case RemovalReport::Completion::SomeRemain:
        return QStringLiteral("someRemain");
    case RemovalReport::Completion::Completed:
        return QStringLiteral("completed");
    case RemovalReport::Completion::None:
        break;
    }
    return QStringLiteral("none");
}

QStringList fittingDetails(const QStringList& details) {
    QStringList kept;
    qsizetype used = 0;
    for (qsizetype i = 0; i < details.size(); ++i) {
        // Measured as JSON writes it, escapes and all, with its comma.
        const qsizetype size = QJsonDocument(QJsonArray{details[i]}).toJson(QJsonDocument::Compact).size() - 1;
        if (used + size > kDetailsBudget) {
            kept << QStringLiteral("... and %1 more lines").arg(details.size() - i);
            break;
        }
        used += size;
        kept << details[i];
    }
    return kept;
}

setup::Notice noticeTo(setup::Channel& channel) {
    return [&channel](const QString& text) {
        try {
            channel.send(message(QStringLiteral("notice"), {{QStringLiteral("text"), text.left(kNoticeLimit)}}));
        } catch (const setup::ChannelError&) {
            // The window has gone; the work goes on without it.
        }
    };
}

void RemovalService::serve() {
    while (!windowGone_) {
        std::optional<QJsonObject> received;
        try {
            received = channel_.receive();
        } catch (const setup::ChannelError& e) {
            // Best told, then the conversation is over: nothing after a broken frame can be trusted.
            refuse(QString(), e.text());
            return;
        }
        if (!received) return;
        handle(*received);
    }
}

void RemovalService::handle(const QJsonObject& request) {
    const std::optional<QString> verb = setup::textValue(request, QStringLiteral("verb"));
    if (!verb) {
        refuse(QString(), QStringLiteral("a request without a verb"));
        return;
    }
    if (*verb == QStringLiteral("hello")) {
        if (state_ != State::Unwelcomed) {
            refuse(*verb, QStringLiteral("the window was already welcomed"));
            return;
        }
        const std::optional<QString> problem = removal_.storeProblem();
        state_ = problem ? State::Stopped : State::Welcomed;
        QJsonObject welcome = message(QStringLiteral("welcome"));
        if (problem) welcome.insert(QStringLiteral("problem"), *problem);
        say(welcome);
        return;
    }
    if (*verb == QStringLiteral("remove")) {
        switch (state_) {
        case State::Unwelcomed:
            refuse(*verb, QStringLiteral("the removal starts only after hello"));
            return;
        case State::Stopped:
            refuse(*verb, QStringLiteral("the settings store cannot be trusted: nothing is done"));
            return;
        case State::Working:
            refuse(*verb, QStringLiteral("the removal is under way"));
            return;
        case State::Done:
            refuse(*verb, QStringLiteral("the removal has already run"));
            return;
        case State::Welcomed:
            remove();
            return;
        }
    }
    if (*verb == QStringLiteral("answer")) {
        refuse(*verb, QStringLiteral("no question was asked"));
        return;
    }
    refuse(*verb, QStringLiteral("not a request of the removal"));
}

void RemovalService::remove() {
    // The store is read anew for every value: checked again now that the work starts.
    if (const std::optional<QString> problem = removal_.storeProblem()) {
        state_ = State::Stopped;
        say(message(QStringLiteral("finished"),
                    {{QStringLiteral("outcome"), kUntrustedStore}, {QStringLiteral("problem"), *problem}}));
        return;
    }
    state_ = State::Working;
    RemovalReport report;
    {
        // The work waits for its commands through the event loop; the window's end is
        // watched meanwhile, so that its going stops those waits.
        QSocketNotifier watch(channel_.descriptor(), QSocketNotifier::Read);
        QObject::connect(&watch, &QSocketNotifier::activated, [this, &watch] {
            readDuringWork();
            if (windowGone_) watch.setEnabled(false);
        });
        report = removal_.run([this](int row) { say(message(QStringLiteral("row"), {{QStringLiteral("n"), row}})); });
    }
    // Without an uninstall sub-key nothing was touched, and the window may ask again.
    state_ = report.outcome == RemovalReport::Outcome::NoUninstallKey ? State::Welcomed : State::Done;
    say(message(QStringLiteral("finished"), {{QStringLiteral("outcome"), outcomeWord(report.outcome)},
                                             {QStringLiteral("completion"), completionWord(report.completion)},
                                             {QStringLiteral("details"),
                                              QJsonArray::fromStringList(fittingDetails(report.details))}}));
}

void RemovalService::readDuringWork() {
    while (!windowGone_) {
        bool timedOut = false;
        std::optional<QJsonObject> received;
        try {
            received = channel_.receive(0, timedOut);
        } catch (const setup::ChannelError&) {
            received.reset();
        }
        if (timedOut) return;
        if (!received) {
            windowGone_ = true;
            removal_.requestEnd();
            return;
        }
        handle(*received);
    }
}

void RemovalService::refuse(const QString& request, const QString& reason) {
    say(message(QStringLiteral("refused"),
                {{QStringLiteral("request"), shownRequest(request)}, {QStringLiteral("reason"), reason}}));
}

void RemovalService::say(const QJsonObject& message) {
    if (windowGone_) return;
    try {
        channel_.send(message);
    } catch (const setup::ChannelError&) {
        windowGone_ = true;
        removal_.requestEnd();
    }
}

} // namespace halvex::uninstaller
