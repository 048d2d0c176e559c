/*
 * Answers the window's requests one at a time and carries out the single installation it may ask
 * for. serve() reads requests and hands them to handle(), which insists on hello first and serves
 * nothing further once hello has found a problem. install() runs on the same thread, so during the
 * copy the channel is read by stopRequested() instead, through the copy's stop check. A failed
 * send, or a channel found closed during a copy, sets gone_, which silences later answers, stops
 * the copy and ends the loop. A folder name is judged for check and again for install, since the
 * disk may change in between.
 */
#include "setup/installer/install_service.h"

#include "common/installation_folder.h"
#include "platform/mounts.h"
#include "setup/common/root_folder.h"
#include "setup/installer/copy_thread.h"
#include "setup/installer/copy_util.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

// O_NOFOLLOW guards the last path component, which is enough here because a single name is opened
// relative to a folder already held open. O_CLOEXEC keeps the descriptor out of programs started
// later.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const QByteArray kMarkText = "Halvex installation folder, made by its installer\n";

QJsonObject message(const QString& verb) { return QJsonObject{{QStringLiteral("verb"), verb}}; }

// Why `name` in the open prefix did not open as a folder.
QString notAFolder(int prefixFd, const QByteArray& name, const QString& shown) {
    struct stat info {};
    // The open has failed already; this look only picks the wording. If the entry has vanished or
    // is a real folder by now, the general reason at the end is given.
    if (::fstatat(prefixFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // Asked before the folder test, which a link would fail too and so be reported as
        // something vaguer.
        if (S_ISLNK(info.st_mode)) return QStringLiteral("%1 is a symbolic link").arg(shown);
        if (!S_ISDIR(info.st_mode)) return QStringLiteral("%1 is not a folder").arg(shown);
    }
    return QStringLiteral("%1 cannot be opened").arg(shown);
}

// Why the open folder `folderFd` (an existing `shown` in the open prefix) is not an
// installation of this product that root made, or nullopt when it is.
std::optional<QString> notOurInstallation(int prefixFd, int folderFd, const QString& shown) {
    struct stat info {};
    if (::fstat(folderFd, &info) != 0 || !S_ISDIR(info.st_mode)) return QStringLiteral("%1 is not a folder").arg(shown);
    if (auto reason = notRootsAloneReason(folderFd, shown)) return reason;
    // Another file system mounted there says whatever its maker wrote about owners.
    const std::optional<int> prefixMount = platform::mountIdAt(prefixFd, "");
    // An unknown mount counts as a foreign one: without the prefix's id the first test refuses,
    // and an empty id for the folder differs from the prefix's.
    if (!prefixMount || platform::mountIdAt(folderFd, "") != prefixMount)
        return QStringLiteral("%1 is on another file system than the folder above it").arg(shown);
    const QString markShown = shown + u'/' + kInstallationMark;
    try {
        // The mark counts by being a plain file that passes the same ownership test as the folder;
        // its text is not compared.
        const FileHandle mark = openPlainFileAt(folderFd, QFile::encodeName(kInstallationMark), markShown, O_RDONLY);
        if (auto reason = notRootsAloneReason(mark.get(), markShown)) return reason;
    } catch (const SetupError&) {
        return QStringLiteral("%1 exists and is not an installation of Halvex (it has no %2 of the installer's); "
                              "choose another name")
            .arg(shown, kInstallationMark);
    }
    return std::nullopt;
}

QString joined(const QString& prefix, const QString& name) {
    // With "/opt/Halvex" and "Mirelon" this gives "/opt/Halvex/Mirelon"; with "/" as the prefix it
    // gives "/Mirelon", not "//Mirelon".
    return prefix.endsWith(u'/') ? prefix + name : prefix + u'/' + name;
}

} // namespace

std::optional<QString> installationFolderRefusal(const QString& prefix, const QString& name) {
    if (auto reason = installationNameRefusal(name)) return reason;
    // A prefix that is there but unfit has to be turned down here, because the catch below takes
    // any SetupError from opening it for a prefix still to be made.
    if (auto reason = rootFolderRefusal(prefix)) return reason;
    FileHandle prefixFd;
    try {
        prefixFd = openRootFolder(prefix);
    } catch (const SetupError&) {
        return std::nullopt; // not there yet: root makes it, and the folder in it
    }
    const QByteArray entry = QFile::encodeName(name);
    const QString shown = joined(prefix, name);
    // Both strings are built before this call so that no conversion comes between openat() and the
    // look at errno, which could overwrite it.
    const FileHandle folder(::openat(prefixFd.get(), entry.constData(), kFolderFlags));
    if (!folder.valid()) {
        if (errno == ENOENT) return std::nullopt;
        return notAFolder(prefixFd.get(), entry, shown);
    }
    return notOurInstallation(prefixFd.get(), folder.get(), shown);
}

OpenedInstallation openInstallationFolder(int prefixFd, const QString& prefix, const QString& name) {
    // Checked here as well, so that the rule holds for a caller that has not asked about the name
    // beforehand.
    if (auto reason = installationNameRefusal(name)) throw SetupError(*reason);
    const QByteArray entry = QFile::encodeName(name);
    const QString shown = joined(prefix, name);
    OpenedInstallation opened;
    // Made closed and opened up once it is certain to be the one made here.
    const bool made = ::mkdirat(prefixFd, entry.constData(), 0700) == 0;
    if (!made && errno != EEXIST) throw SetupError(QStringLiteral("%1 cannot be created").arg(shown));
    opened.existed = !made;
    opened.folder = FileHandle(::openat(prefixFd, entry.constData(), kFolderFlags));
    if (!opened.folder.valid()) throw SetupError(notAFolder(prefixFd, entry, shown));
    if (made) {
        // Set through the descriptor, so the mode lands on the folder that was opened, and exactly
        // as written, since the umask does not apply to fchmod().
        if (::fchmod(opened.folder.get(), 0755) != 0)
            throw SetupError(QStringLiteral("%1 cannot be opened to others").arg(shown));
        // This file is what lets a later run accept the folder: a second installation under the
        // same name takes the EEXIST path, where notOurInstallation() looks for it.
        replaceFileAt(opened.folder.get(), QFile::encodeName(kInstallationMark), kMarkText, 0644, std::nullopt,
                      joined(shown, kInstallationMark));
        // The user's folder is there before the copy, so the record names it.
        const QByteArray user = QFile::encodeName(kUserFolderName);
        if (::mkdirat(opened.folder.get(), user.constData(), 0700) != 0)
            throw SetupError(QStringLiteral("%1 cannot be created").arg(joined(shown, kUserFolderName)));
    } else if (auto reason = notOurInstallation(prefixFd, opened.folder.get(), shown)) {
        // Nothing in the existing folder has been touched up to here, so a refusal leaves it as it
        // was.
        throw SetupError(*reason);
    }
    return opened;
}

InstallService::InstallService(InstallerConfig config) : config_(std::move(config)) {}

void InstallService::serve(Channel& channel) {
    // Borrowed for the length of this call: send() and stopRequested() use the pointer unchecked,
    // so they must not run outside serve().
    channel_ = &channel;
    while (!gone_) {
        std::optional<QJsonObject> request;
        try {
            request = channel.receive();
        } catch (const ChannelError& e) {
            qWarning().noquote() << "installer: the window broke off:" << e.text();
            break;
        }
        if (!request) break;
        handle(*request);
    }
    channel_ = nullptr;
}

void InstallService::send(const QJsonObject& message) {
    if (gone_) return;
    try {
        channel_->send(message);
    } catch (const ChannelError&) {
        // Remembered for good, so a progress message that fails in the middle of a copy makes the
        // next stop check end that copy.
        gone_ = true;
    }
}

void InstallService::refuse(const QString& request, const QString& reason) {
    QJsonObject refused = message(QStringLiteral("refused"));
    refused.insert(QStringLiteral("request"), request);
    refused.insert(QStringLiteral("reason"), reason);
    send(refused);
}

void InstallService::handle(const QJsonObject& request) {
    const std::optional<QString> verb = textValue(request, QStringLiteral("verb"));
    if (!verb) return refuse({}, QStringLiteral("a request names what it asks for in \"verb\""));
    if (*verb == u"hello") {
        if (greeted_) return refuse(*verb, QStringLiteral("hello was said already"));
        // Set before the checks, so a hello that finds a problem counts too and cannot be repeated
        // to have them made again. The problem then stands for the whole conversation.
        greeted_ = true;
        // The store decides what the removal deletes as root, and root copies programs
        // from the install set: either one another user could change ends it here.
        problem_ = storeProblem(config_.sources.registry.filePath());
        if (!problem_) problem_ = installSetProblem(config_.sources.installSet);
        QJsonObject welcome = message(QStringLiteral("welcome"));
        welcome.insert(QStringLiteral("prefix"), config_.prefix);
        welcome.insert(QStringLiteral("defaultName"), kDefaultInstallationName);
        if (problem_) welcome.insert(QStringLiteral("problem"), *problem_);
        return send(welcome);
    }
    if (!greeted_) return refuse(*verb, QStringLiteral("hello comes first"));
    if (problem_) return refuse(*verb, *problem_);
    if (*verb == u"check") {
        const std::optional<QString> name = textValue(request, QStringLiteral("name"));
        if (!name) return refuse(*verb, QStringLiteral("check needs a name as text"));
        QJsonObject checked = message(QStringLiteral("checked"));
        // The answer reserves nothing and is not remembered; install() makes its own checks when
        // it opens the folder.
        if (auto refusal = installationFolderRefusal(config_.prefix, *name))
            checked.insert(QStringLiteral("refusal"), *refusal);
        return send(checked);
    }
    if (*verb == u"modem") {
        const std::optional<QString> port = textValue(request, QStringLiteral("port"));
        if (!port) return refuse(*verb, QStringLiteral("modem needs a port as text"));
        if (!noteModemPort(config_.sources.registry, *port))
            return refuse(*verb, QStringLiteral("%1 is not a port the modem is looked for on").arg(*port));
        return send(message(QStringLiteral("noted")));
    }
    if (*verb == u"install") {
        const std::optional<QString> name = textValue(request, QStringLiteral("name"));
        if (!name) return refuse(*verb, QStringLiteral("install needs a name as text"));
        if (installed_) return refuse(*verb, QStringLiteral("the installation has been made already"));
        // A name refused here leaves installed_ false, so the window may ask again with another.
        // Once install() has begun, even a failure uses up the one attempt.
        if (auto reason = installationNameRefusal(*name)) return refuse(*verb, *reason);
        return install(*name);
    }
    // A cancel during the copy is taken by stopRequested(). One sent after the last stop check
    // waits until install() returns and is refused here.
    if (*verb == u"cancel") return refuse(*verb, QStringLiteral("no installation is under way"));
    refuse(*verb, QStringLiteral("\"%1\" is no request of the installer's").arg(verb->left(64)));
}

bool InstallService::stopRequested() {
    // Empties the queue without waiting. With a check and then a cancel queued, the first round
    // refuses the check and the second returns true. A refusal that cannot be sent sets gone_,
    // which the next round sees.
    for (;;) {
        if (gone_) return true;
        bool timedOut = false;
        std::optional<QJsonObject> request;
        try {
            request = channel_->receive(0, timedOut);
        } catch (const ChannelError& e) {
            qWarning().noquote() << "installer: the window broke off:" << e.text();
            gone_ = true;
            return true;
        }
        // Has to come before the test for an empty request: no message yet is the usual case
        // during a copy and must not be taken for a closed window.
        if (timedOut) return false;
        if (!request) {
            gone_ = true;
            return true;
        }
        const QString verb = textValue(*request, QStringLiteral("verb")).value_or(QString());
        if (verb == u"cancel") return true;
        refuse(verb, QStringLiteral("an installation is under way"));
    }
}

void InstallService::install(const QString& name) {
    installed_ = true;
    const InstallSources& sources = config_.sources;
    InstallFolders folders = installFolders(sources.places, joined(config_.prefix, name), sources.user,
                                            sources.registry.filePath(), sources.actionsFolder);
    folders.region = sources.region;
    QJsonObject finished = message(QStringLiteral("finished"));
    // Ends an installation before the copy starts; the window still gets its finished message,
    // with the path and the reason.
    auto fail = [&](const QString& path, const QString& reason) {
        finished.insert(QStringLiteral("failurePath"), path);
        finished.insert(QStringLiteral("failureReason"), reason);
        send(finished);
    };

    // Opened once, without following a link, and checked on the way: every step after
    // this works relative to the open folders, so nothing swapped in later is reached.
    FileHandle prefix;
    try {
        prefix = openRootFolder(config_.prefix, true);
    } catch (const SetupError& e) {
        return fail(config_.prefix, e.text());
    }
    const QString source = sources.installSet.filePath(QStringLiteral("data"));
    // Asked before the installation folder is made, so a refused destination does not leave a new
    // folder behind.
    if (const auto refusal = TCopyUtil::destinationRefusal(source, folders.destinationFolder))
        return fail(folders.destinationFolder, *refusal);
    OpenedInstallation target;
    try {
        target = openInstallationFolder(prefix.get(), config_.prefix, name);
    } catch (const SetupError& e) {
        return fail(folders.destinationFolder, e.text());
    }
    // The number is borrowed from target, which must stay alive until the last step that uses
    // folders.
    folders.destinationFd = target.folder.get();

    // A database already there is someone's data: it is kept, never replaced by the
    // install set's empty one.
    struct stat info {};
    // Must be looked up before the copy, which could put a database there itself. A link of that
    // name counts as present. The result only feeds the finished message; the copy is given the
    // database's path either way.
    const bool keptDatabase = ::fstatat(folders.destinationFd, QFile::encodeName(kDatabaseFileName).constData(),
                                        &info, AT_SYMLINK_NOFOLLOW) == 0;
    const Notice notice = [this](const QString& text) {
        QJsonObject shown = message(QStringLiteral("notice"));
        shown.insert(QStringLiteral("text"), text);
        send(shown);
    };
    CommandRunner runner(notice, sources.server.toolEnvironment);
    // These three steps come before the copy, so they have been run even when the copy then fails
    // or is cancelled.
    copyUninstaller(runner, sources.installSet, folders.keepFolder);
    writeUninstallAction(folders);
    createShortcuts(folders);

    TCopyThread copy(sources.installSet.path(), source, folders.destinationFolder, folders.keepFolder,
                     QStringList{inFolder(folders.destinationFolder, kDatabaseFileName)}, folders.destinationFd);
    // The folder exists by now in both cases, so only the result of mkdirat() can still tell a new
    // one from an old one.
    copy.setDestinationExisted(target.existed);
    // Both names are in a new folder before the copy begins, so comparing its contents before and
    // after would not show them as the installation's.
    copy.setOwnEntries({kInstallationMark, kUserFolderName});
    // The copy runs here, on root's own thread; what it reports goes straight out.
    QObject::connect(&copy, &TCopyThread::progressStarted, [this](int maximum) {
        QJsonObject started = message(QStringLiteral("started"));
        started.insert(QStringLiteral("maximum"), maximum);
        send(started);
    });
    QObject::connect(&copy, &TCopyThread::progressed, [this](int step, const QString& file) {
        QJsonObject progress = message(QStringLiteral("progress"));
        progress.insert(QStringLiteral("step"), step);
        progress.insert(QStringLiteral("file"), file);
        send(progress);
    });
    QObject::connect(&copy, &TCopyThread::messageRaised, notice);
    bool stopped = false;
    // The answer is latched because stopRequested() consumes the cancel it reads: asked again, it
    // would find an empty queue and return false, and the code below would take the copy for one
    // that ran to its end.
    copy.setStopCheck([&] { return stopped || (stopped = stopRequested()); });
    copy.Execute();
    // Tested before the copy's failure, so a stopped copy is reported as cancelled alone. A window
    // that went away also ends here, and the send then does nothing.
    if (stopped) {
        // Nothing more is set up; what the copy made is in the record for the removal.
        runner.requestEnd();
        finished.insert(QStringLiteral("cancelled"), true);
        return send(finished);
    }
    // A failed copy does not skip the finishing steps; they are told of it by the last argument,
    // and their results are reported beside the failure.
    const std::optional<CopyFailure> failure = copy.failure();
    const FinishingOutcome outcome =
        runFinishingSteps(runner, notice, folders, sources.installSet, sources.server, sources.registry, !failure);
    if (failure) {
        finished.insert(QStringLiteral("failurePath"), failure->path);
        finished.insert(QStringLiteral("failureReason"), failure->reason);
    }
    finished.insert(QStringLiteral("keptDatabase"), keptDatabase);
    if (!outcome.movedAside.isEmpty()) {
        finished.insert(QStringLiteral("movedAside"), outcome.movedAside);
        finished.insert(QStringLiteral("movedReason"), outcome.movedReason);
    }
    if (!outcome.toolsNotRunReason.isEmpty()) finished.insert(QStringLiteral("toolsNotRun"), outcome.toolsNotRunReason);
    if (!outcome.storeRefusal.isEmpty()) finished.insert(QStringLiteral("storeRefusal"), outcome.storeRefusal);
    send(finished);
}

} // namespace halvex::setup
