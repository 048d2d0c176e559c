#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace halvex::setup {

// Where the set-up programs put things. The wizards were written for folders with
// Windows names; this is the one place that says what they are here:
//   "ProgramFiles"               /opt
//   "TEMP"                       $TMPDIR, else /tmp
//   "USERPROFILE"                $HOME, else the account's home folder
//   "Start Menu"                 $XDG_DATA_HOME/applications, else ~/.local/share/applications
//   "Start Menu\Programs\Halvex" ~/.local/share/applications/Halvex
//   "Desktop"                    the XDG desktop folder (XDG_DESKTOP_DIR in
//                                $XDG_CONFIG_HOME/user-dirs.dirs) unless that is the
//                                home folder, else ~/Desktop; XDG values that are
//                                empty or relative do not count
//   (the desktop's autostart)    $XDG_CONFIG_HOME/autostart, else ~/.config/autostart
//   a shell link "name.lnk"      a freedesktop entry "name.desktop"
struct SystemPlaces {
    QString programFiles;
    QString temp;
    QString userProfile;
    QString startMenu;
    QString desktop;
    QString autostart;

    static SystemPlaces fromEnvironment(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

    // The maker's group in the start menu, "Start Menu\Programs\Halvex".
    static QString menuGroup(const QString& startMenu);
};

// The file that stands for the shell link `name` (given with or without ".lnk").
QString shortcutFileName(const QString& name);

// Writes a desktop entry that starts (or, for a document, opens) `target`, with the
// target's folder as working folder: the programs find their database, settings and
// logs relative to it. The entry is named after `linkFile` ("Help File.desktop" shows
// as "Help File"). With `launcher` (an absolute program such as pkexec) the entry
// starts the target through it; with `workingFolder` that is the entry's working
// folder instead of the target's. Returns false when the file cannot be written.
bool CreateShortCut(const QString& target, const QString& linkFile, const QString& launcher = {},
                    const QString& workingFolder = {});

// The removal wizard needs root, and the menu's "Uninstall" starts it through pkexec
// with an action of the product's own: this names it and its file.
inline const QString kUninstallActionId = QStringLiteral("com.halvex.scheduler.uninstall");
inline const QString kUninstallActionFile = QStringLiteral("com.halvex.scheduler.uninstall.policy");
inline const QString kPkexec = QStringLiteral("/usr/bin/pkexec");
// Where polkit keeps the actions that pkexec acts on.
inline const QString kPolkitActions = QStringLiteral("/usr/share/polkit-1/actions");

// The polkit action that lets pkexec start `program` (an absolute path) as root,
// after the administrator's password, with the desktop user's display.
QByteArray uninstallAction(const QString& program);

} // namespace halvex::setup
