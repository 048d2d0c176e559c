#include "console/placement.h"

#include <QDir>
#include <QWidget>

namespace halvex::console {

namespace {

QString valueName(const QString& name, const char* coordinate)
{
    return QStringLiteral("window.%1.%2").arg(name, QLatin1String(coordinate));
}

bool fixedSize(const QWidget& window)
{
    return window.minimumSize() == window.maximumSize();
}

}  // namespace

QString userRegistryPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/halvex/registry.json");
}

void Placement::load(QWidget& window, const QString& name) const
{
    auto key = store_.createKey(kPlacementKey);
    if (!key)
        key = store_.openKey(kPlacementKey);
    if (!key)
        return;
    // The frame is set piece by piece, in the order the values are read; the size of
    // a fixed window is its own, whatever is stored.
    const bool fixed = fixedSize(window);
    QRect frame = window.geometry();
    auto apply = [&](const char* coordinate, auto set) {
        if (auto value = key->readDword(valueName(name, coordinate)))
            set(static_cast<int>(*value));
    };
    apply("left", [&](int v) { frame.moveLeft(v); });
    apply("width", [&](int v) { if (!fixed) frame.setWidth(v); });
    apply("top", [&](int v) { frame.moveTop(v); });
    apply("height", [&](int v) { if (!fixed) frame.setHeight(v); });
    window.setGeometry(frame);
}

void Placement::save(const QWidget& window, const QString& name) const
{
    auto key = store_.createKey(kPlacementKey);
    if (!key)
        return;
    const QRect frame = window.geometry();
    key->writeDword(valueName(name, "top"), static_cast<quint32>(frame.top()));
    key->writeDword(valueName(name, "height"), static_cast<quint32>(frame.height()));
    key->writeDword(valueName(name, "left"), static_cast<quint32>(frame.left()));
    key->writeDword(valueName(name, "width"), static_cast<quint32>(frame.width()));
}

}  // namespace halvex::console
