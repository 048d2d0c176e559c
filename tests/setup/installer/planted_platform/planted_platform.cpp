// A platform plugin as a local user would plant it: Qt loads it for "-platform planted"
// from a plugin folder it was pointed to. Its only work is to leave a mark, as soon as
// the library is loaded, naming the user whose rights its code ran with: "loaded-by-<uid>"
// in the folder above its own.
#include <QObject>
#include <QtPlugin>

#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void leaveMark() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&leaveMark), &info) == 0 || !info.dli_fname) return;
    const std::string library(info.dli_fname);
    const std::string mark =
        library.substr(0, library.rfind('/')) + "/../loaded-by-" + std::to_string(::geteuid());
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

} // namespace

class PlantedPlatform : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "planted.json")
};

#include "planted_platform.moc"
