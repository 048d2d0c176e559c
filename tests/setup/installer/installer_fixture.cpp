/*
 * Gives installer tests a private world: scratch files, redirected environment variables, a
 * throwaway system account, pseudo-terminal devices, and root's half of the installer on a thread
 * of the test process. Window and root's part talk over a socket pair, and closing the window's
 * end is what lets the other thread finish, so teardown drops the window side first and joins
 * last. The remaining helpers drive the wizard by widget name and pump Qt events while that thread
 * works.
 */
#include "tests/setup/installer/installer_fixture.h"

#include "setup/installer/modem_scan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace halvex::testing {

ScratchFolder::ScratchFolder() : dir_(QDir::tempPath() + QStringLiteral("/installer-XXXXXX")) {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a scratch folder");
    // The database server passes through on its way to a test's database.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
}

QString ScratchFolder::path(const QString& relative) const {
    return relative.isEmpty() ? dir_.path() : dir_.filePath(relative);
}

// The mode is set by chmod after writing, so the process umask has no say in it: 0755 for
// executables, 0644 for the rest.
QString ScratchFolder::write(const QString& relative, const QByteArray& contents, bool executable) const {
    const QString file = path(relative);
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(contents) != contents.size())
        throw std::runtime_error("cannot write " + file.toStdString());
    // Closing flushes the data, and Linux refuses to execute a file that is still open for
    // writing.
    out.close();
    ::chmod(QFile::encodeName(file).constData(), executable ? 0755 : 0644);
    return file;
}

QString ScratchFolder::makeFolder(const QString& relative) const {
    QDir().mkpath(path(relative));
    return path(relative);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

unsigned modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Follows links, unlike ownershipOf. An owner without an account is given as its number, a failed
// stat as an empty string.
QString ownerOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return {};
    const passwd* user = ::getpwuid(info.st_uid);
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(info.st_uid);
}

PlacesInScratch::PlacesInScratch(const ScratchFolder& scratch) : scratch_(scratch) {
    // qgetenv returns an empty array both for unset and for empty variables, so whether each was
    // set is kept apart for the destructor.
    for (const char* name : {"HOME", "TMPDIR", "HALVEX_REGISTRY"})
        saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    QDir().mkpath(home());
    QDir().mkpath(temp());
    qputenv("HOME", QFile::encodeName(home()));
    qputenv("TMPDIR", QFile::encodeName(temp()));
    qputenv("HALVEX_REGISTRY", QFile::encodeName(registryFile()));
}

PlacesInScratch::~PlacesInScratch() {
    for (const Saved& s : saved_) {
        if (s.set)
            qputenv(s.name, s.value);
        else
            qunsetenv(s.name);
    }
}

QString PlacesInScratch::home() const { return scratch_.path(QStringLiteral("home")); }
QString PlacesInScratch::temp() const { return scratch_.path(QStringLiteral("tmp")); }
QString PlacesInScratch::registryFile() const { return scratch_.path(QStringLiteral("registry/registry.json")); }

TestAccount::TestAccount(const QString& home) : home_(home) {
    // The modulus is 36 to the power of 6, so the number fits six base-36 digits, padded with
    // zeros: 35 gives hxt00000z.
    name_ = QStringLiteral("hxt%1").arg(QRandomGenerator::global()->generate() % 2176782336u, 6, 36, QChar(u'0'));
    // useradd is told not to make the home (-M); it is made below. If this fails, uid_ stays 0 and
    // made() is false.
    made_ = QProcess::execute("/usr/sbin/useradd", {"-M", "-U", "-d", home, "-s", "/usr/sbin/nologin", name_}) == 0;
    if (const passwd* account = made_ ? ::getpwnam(name_.toLocal8Bit().constData()) : nullptr) {
        uid_ = account->pw_uid;
        gid_ = account->pw_gid;
    }
    QDir().mkpath(home);
    giveHome();
}

TestAccount::~TestAccount() {
    if (made_) QProcess::execute("/usr/sbin/userdel", {name_});
}

void TestAccount::giveHome() const {
    QProcess::execute("/bin/chown", {"-hR", QStringLiteral("%1:%2").arg(uid_).arg(gid_), home_});
}

void TestAccount::give(const QString& path) const {
    ::lchown(QFile::encodeName(path).constData(), uid_, gid_);
}

// Uses lstat, so a link reports its own owner; on failure all fields are 0.
Ownership ownershipOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return {};
    return {info.st_uid, info.st_gid, static_cast<unsigned>(info.st_mode & 07777)};
}

QMap<QString, QString> noSerialPorts(const ScratchFolder& scratch) {
    QMap<QString, QString> ports;
    for (const QString& name : setup::scanPortNames()) ports.insert(name, scratch.path(QStringLiteral("no-") + name));
    return ports;
}

ReplyingDevice::ReplyingDevice(QString name, QByteArray reply, std::shared_ptr<std::vector<QString>> log,
                               std::shared_ptr<std::mutex> logMutex)
    : name_(std::move(name)), reply_(std::move(reply)), log_(std::move(log)), logMutex_(std::move(logMutex)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::array<char, 128> slaveName{};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, slaveName.data(), slaveName.size()) != 0)
        throw std::runtime_error("no pseudo-terminal");
    slavePath_ = QString::fromLocal8Bit(slaveName.data());
    // Held open so the line stays up while the port is opened and closed.
    slave_ = ::open(slaveName.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode matters: with the default settings the terminal would echo replies back to the
    // master as if they were requests, and translate carriage returns.
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) throw std::runtime_error("cannot set up the pseudo-terminal");
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    // Started last, since run() uses the master end and the log at once.
    thread_ = std::thread([this] { run(); });
}

ReplyingDevice::~ReplyingDevice() {
    stop_ = true;
    // The thread must be gone before the descriptors it polls are closed.
    thread_.join();
    ::close(slave_);
    ::close(master_);
}

void ReplyingDevice::run() {
    while (!stop_) {
        pollfd pfd{master_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ even when no data comes.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        std::array<char, 256> buffer{};
        const ssize_t n = ::read(master_, buffer.data(), buffer.size());
        if (n <= 0) continue;
        for (ssize_t i = 0; i < n; ++i) {
            // A carriage return ends a line: two of them in one read give two log entries and two
            // replies, and text without one gets none.
            if (buffer[i] != '\r') continue;
            {
                std::lock_guard lock(*logMutex_);
                log_->push_back(name_);
            }
            [[maybe_unused]] const ssize_t written = ::write(master_, reply_.constData(), reply_.size());
        }
    }
}

InstallerRun::InstallerRun(setup::InstallerConfig root, setup::WizardConfig window, gui::MessageBoxes& boxes) {
    auto [rootEnd, windowEnd] = setup::socketPair();
    root_ = std::thread([config = std::move(root), end = std::move(rootEnd)]() mutable {
        setup::Channel channel(std::move(end));
        setup::InstallService(std::move(config)).serve(channel);
    });
    link_ = std::make_unique<setup::RootLink>(std::move(windowEnd));
    wizard_ = std::make_unique<setup::TSetupWizard>(std::move(window), *link_, boxes);
}

InstallerRun::~InstallerRun() { endWindow(); }

void InstallerRun::endWindow() {
    // The wizard refers to the link, so it goes first; dropping the link closes the window's end.
    // Joining earlier would wait for a service that still has a client. A second call, as from the
    // destructor, does nothing.
    wizard_.reset();
    link_.reset();
    if (root_.joinable()) root_.join();
}

ScriptedRoot::ScriptedRoot(Answer answer) {
    auto [rootEnd, windowEnd] = setup::socketPair();
    windowEnd_ = std::move(windowEnd);
    thread_ = std::thread([this, answer = std::move(answer), end = std::move(rootEnd)]() mutable {
        setup::Channel channel(std::move(end));
        // A ChannelError ends the thread quietly; leaving the thread function with an exception
        // would terminate the process.
        try {
            while (const std::optional<QJsonObject> request = channel.receive()) {
                {
                    // The lock covers the note alone, so answer runs without it.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*request);
                }
                answer(channel, *request);
            }
        } catch (const setup::ChannelError&) {
        }
    });
}

ScriptedRoot::~ScriptedRoot() {
    // Ends the connection if nobody took the window's end; if it was taken, its holder must have
    // closed it or the join waits.
    windowEnd_.reset();
    if (thread_.joinable()) thread_.join();
}

std::vector<QJsonObject> ScriptedRoot::requestsUntilClosed() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return requests_;
}

bool processEventsUntil(const std::function<bool()>& done, int boundSeconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > boundSeconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void click(setup::TSetupWizard& wizard, const QString& buttonName) {
    auto* button = widget<QPushButton>(wizard, buttonName);
    if (!button) throw std::runtime_error("no button " + buttonName.toStdString());
    QTest::mouseClick(button, Qt::LeftButton);
}

bool installWithWizard(setup::TSetupWizard& wizard, gui::ScriptedMessageBoxes& boxes, const QString& destination) {
    wizard.FormActivate();
    // Boxes raised by activation are dropped, so what remains comes from the pages.
    boxes.clear();
    click(wizard, "welcomeNext");
    QTest::mouseClick(widget<QRadioButton>(wizard, "licenceAccept"), Qt::LeftButton);
    click(wizard, "licenceNext");
    widget<QLineEdit>(wizard, "folderEdit")->setText(destination);
    click(wizard, "folderNext");
    click(wizard, "install");
    auto* page = widget<setup::TInstallPage>(wizard, "installPage");
    return processEventsUntil([&] { return page->done(); });
}

} // namespace halvex::testing
