#pragma once

#include "gui/message_boxes.h"
#include "setup/common/root_channel.h"
#include "setup/common/root_link.h"
#include "setup/installer/install_service.h"
#include "setup/installer/setup_wizard.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <ostream>

// Failures show text as text, and a message as its JSON.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QJsonObject& message, std::ostream* out) {
    *out << QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString();
}

namespace halvex::testing {

// A scratch folder of the test's own, open to the database server's user, with
// helpers to lay out files in it.
class ScratchFolder {
public:
    ScratchFolder();
    QString path(const QString& relative = {}) const;
    // Creates the file (and its folders) with `contents`; returns its path.
    QString write(const QString& relative, const QByteArray& contents, bool executable = false) const;
    QString makeFolder(const QString& relative) const;

private:
    QTemporaryDir dir_;
};

QByteArray readAll(const QString& path);
unsigned modeOf(const QString& path);        // permission bits
QString ownerOf(const QString& path);        // user name

// Points HOME, TMPDIR and HALVEX_REGISTRY at places of a scratch folder for as long
// as it lives, and puts the old values back after.
class PlacesInScratch {
public:
    explicit PlacesInScratch(const ScratchFolder& scratch);
    ~PlacesInScratch();
    QString home() const;
    QString temp() const;
    QString registryFile() const;

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    std::vector<Saved> saved_;
    const ScratchFolder& scratch_;
};

// A system account made for the test and removed at its end: the desktop user who
// ran the installer through sudo, or the local user who prepares an attack.
class TestAccount {
public:
    // The account's home is `home`, made and given to it.
    explicit TestAccount(const QString& home);
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool made() const { return made_ && uid_ != 0; }
    const QString& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Everything below the home folder becomes the account's, links themselves and not
    // what they point to.
    void giveHome() const;
    // `path` (a link itself, not what it points to) becomes the account's.
    void give(const QString& path) const;

private:
    QString home_;
    QString name_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// What root must leave as it is: a path's owner, group and mode, the link itself.
struct Ownership {
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned mode = 0;
    bool operator==(const Ownership&) const = default;
};
Ownership ownershipOf(const QString& path);
inline void PrintTo(const Ownership& o, std::ostream* out) {
    *out << "uid " << o.uid << " gid " << o.gid << " mode " << std::oct << o.mode << std::dec;
}

// Every serial port the scan tries, mapped to a device that does not exist, so a test
// never reaches the machine's own /dev/ttyS*; a test maps the ports it wants on top.
QMap<QString, QString> noSerialPorts(const ScratchFolder& scratch);

// A serial device on a pseudo-terminal that answers every line it receives with a
// fixed reply (a device that is no modem, or a modem in a bad state). Each line is
// noted in `log` under the device's name, so tests can see the order ports were tried.
class ReplyingDevice {
public:
    ReplyingDevice(QString name, QByteArray reply, std::shared_ptr<std::vector<QString>> log,
                   std::shared_ptr<std::mutex> logMutex);
    ~ReplyingDevice();
    QString slavePath() const { return slavePath_; }

private:
    void run();

    QString name_;
    QByteArray reply_;
    std::shared_ptr<std::vector<QString>> log_;
    std::shared_ptr<std::mutex> logMutex_;
    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Root's part of the installer serving on a thread of the test process and the
// wizard's window on the test's thread, joined by a real socket pair, as the two
// programs are.
class InstallerRun {
public:
    InstallerRun(setup::InstallerConfig root, setup::WizardConfig window, gui::MessageBoxes& boxes);
    ~InstallerRun();
    InstallerRun(const InstallerRun&) = delete;
    InstallerRun& operator=(const InstallerRun&) = delete;

    setup::TSetupWizard& operator*() { return *wizard_; }
    setup::TSetupWizard* operator->() { return wizard_.get(); }
    setup::TSetupWizard* get() { return wizard_.get(); }
    operator setup::TSetupWizard&() { return *wizard_; }

    // The window goes, closing its end as its program's end does, and root's part is
    // waited for until it has done what it was doing and stopped serving.
    void endWindow();

private:
    std::unique_ptr<setup::RootLink> link_;
    std::unique_ptr<setup::TSetupWizard> wizard_;
    std::thread root_;
};

// A stand-in for root's part on a thread of its own: every request the window sends
// is noted and handed to `answer`, which replies through the channel as it likes.
class ScriptedRoot {
public:
    using Answer = std::function<void(setup::Channel&, const QJsonObject& request)>;
    explicit ScriptedRoot(Answer answer);
    ~ScriptedRoot();
    // The window's end, for a RootLink.
    setup::FileHandle takeWindowEnd() { return std::move(windowEnd_); }
    // Waits until the window has closed its end; the requests it sent.
    std::vector<QJsonObject> requestsUntilClosed();

private:
    setup::FileHandle windowEnd_;
    std::mutex mutex_;
    std::vector<QJsonObject> requests_;
    std::thread thread_;
};

// Processes events until `done` holds. The bound only keeps a broken build from
// hanging the run; no test depends on how long anything takes.
bool processEventsUntil(const std::function<bool()>& done, int boundSeconds = 120);

// A widget of the wizard by its objectName.
template <typename T>
T* widget(setup::TSetupWizard& wizard, const QString& name) {
    return wizard.backdrop().findChild<T*>(name);
}

void click(setup::TSetupWizard& wizard, const QString& buttonName);

// Walks the wizard's pages as the operator does, installing into `destination`; false
// when the installation never finished. The boxes shown before are forgotten.
bool installWithWizard(setup::TSetupWizard& wizard, gui::ScriptedMessageBoxes& boxes, const QString& destination);

} // namespace halvex::testing
