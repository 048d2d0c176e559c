#include "setup/common/system_places.h"

#include "common/inifile.h"
#include "platform/posix_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

// The XDG base folders: a value that is empty or relative is to be ignored.
QString xdgFolder(const QProcessEnvironment& env, const QString& name, const QString& fallback) {
    const QString value = env.value(name);
    return QDir::isAbsolutePath(value) ? value : fallback;
}

QString homeFolder(const QProcessEnvironment& env) {
    const QString home = env.value(QStringLiteral("HOME"));
    if (!home.isEmpty()) return home;
    const passwd* user = ::getpwuid(::getuid());
    return user && user->pw_dir ? QFile::decodeName(user->pw_dir) : QString();
}

QString xdgDesktop(const QString& home, const QProcessEnvironment& env) {
    const QString fallback = home + QStringLiteral("/Desktop");
    const QString config = xdgFolder(env, QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    if (auto dirs = IniFile::read(config + QStringLiteral("/user-dirs.dirs"))) {
        QString value = dirs->value(QString(), QStringLiteral("XDG_DESKTOP_DIR"));
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) value = value.mid(1, value.size() - 2);
        value.replace(QStringLiteral("$HOME"), home);
        // A desktop that is the home folder itself (the XDG way to have none) would put
        // the entry loose in the home folder, which the uninstaller will not touch.
        if (QDir::isAbsolutePath(value) && QDir::cleanPath(value) != QDir::cleanPath(home)) return value;
    }
    return fallback;
}

// Desktop entries escape these characters in string values.
QString escaped(QString value) {
    value.replace(u'\\', QStringLiteral("\\\\"));
    value.replace(u'\n', QStringLiteral("\\n"));
    value.replace(u'\t', QStringLiteral("\\t"));
    value.replace(u'\r', QStringLiteral("\\r"));
    return value;
}

// An Exec argument is quoted, with the characters that are special inside quotes escaped.
QString execArgument(const QString& path) {
    QString quoted;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    return escaped(QStringLiteral("\"%1\"").arg(quoted)).replace(u'%', QStringLiteral("%%"));
}

} // namespace

SystemPlaces SystemPlaces::fromEnvironment(const QProcessEnvironment& env) {
    SystemPlaces places;
    places.programFiles = QStringLiteral("/opt");
    places.temp = env.value(QStringLiteral("TMPDIR"));
    if (places.temp.isEmpty()) places.temp = QStringLiteral("/tmp");
    places.userProfile = homeFolder(env);
    const QString dataHome =
        xdgFolder(env, QStringLiteral("XDG_DATA_HOME"), places.userProfile + QStringLiteral("/.local/share"));
    places.startMenu = dataHome + QStringLiteral("/applications");
    places.desktop = xdgDesktop(places.userProfile, env);
    places.autostart =
        xdgFolder(env, QStringLiteral("XDG_CONFIG_HOME"), places.userProfile + QStringLiteral("/.config")) +
        QStringLiteral("/autostart");
    return places;
}

QString SystemPlaces::menuGroup(const QString& startMenu) { return startMenu + QStringLiteral("/Halvex"); }

QString shortcutFileName(const QString& name) {
    QString base = name;
    if (base.endsWith(QStringLiteral(".lnk"), Qt::CaseInsensitive)) base.chop(4);
    return base + QStringLiteral(".desktop");
}

bool CreateShortCut(const QString& target, const QString& linkFile, const QString& launcher,
                    const QString& workingFolder) {
    const QFileInfo info(target);
    // The installer writes its entries while the copy is still under way: a program
    // that is not there yet is still a program.
    const bool document = info.suffix().compare(QStringLiteral("html"), Qt::CaseInsensitive) == 0 ||
                          (info.exists() && !info.isExecutable());
    // The menu shows the entry's own name ("Help File", "Uninstall"), not the program's.
    const QString name = QFileInfo(linkFile).completeBaseName();
    QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\n").arg(escaped(name));
    if (!launcher.isEmpty())
        entry += QStringLiteral("Exec=%1 %2\n").arg(execArgument(launcher), execArgument(target));
    else if (document)
        entry += QStringLiteral("Exec=xdg-open %1\n").arg(execArgument(target));
    else
        entry += QStringLiteral("Exec=%1\n").arg(execArgument(target));
    entry += QStringLiteral("Path=%1\n").arg(escaped(workingFolder.isEmpty() ? info.absolutePath() : workingFolder));
    entry += QStringLiteral("Terminal=false\n");

    // Written beside its place and renamed over it: whatever lies there, a link above
    // all, is replaced, never written through (a saved file would follow a link).
    QByteArray temporary = QFile::encodeName(linkFile) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    const QByteArray text = entry.toUtf8();
    bool written = ::fchmod(fd, 0755) == 0 && platform::writeAll(fd, text.constData(), text.size());
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.constData(), QFile::encodeName(linkFile).constData()) == 0) return true;
    ::unlink(temporary.constData());
    return false;
}

QByteArray uninstallAction(const QString& program) {
    QString path = program.toHtmlEscaped();
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
               "<policyconfig>\n"
               "  <vendor>Halvex</vendor>\n"
               "  <action id=\"%1\">\n"
               "    <description>Remove Halvex Mirelon</description>\n"
               "    <message>Authentication is required to remove Halvex Mirelon</message>\n"
               "    <defaults>\n"
               "      <allow_any>auth_admin</allow_any>\n"
               "      <allow_inactive>auth_admin</allow_inactive>\n"
               "      <allow_active>auth_admin</allow_active>\n"
               "    </defaults>\n"
               "    <annotate key=\"org.freedesktop.policykit.exec.path\">%2</annotate>\n"
               "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n"
               "  </action>\n"
               "</policyconfig>\n")
        .arg(kUninstallActionId, path)
        .toUtf8();
}

} // namespace halvex::setup
