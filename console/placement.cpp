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
    // Left and top place the window's frame, as a move does; width and height are the
    // size inside the frame, because the frame's own size is not known before the
    // window is first shown, and a size taken with the frame would grow the window by
    // its frame at every start. The size of a fixed window is its own.
    const bool fixed = fixedSize(window);
    QPoint place = window.pos();
    QSize size = window.size();
    auto apply = [&](const char* coordinate, auto set) {
        if (auto value = key->readDword(valueName(name, coordinate)))
            set(static_cast<int>(*value));
    };
    apply("left", [&](int v) { place.setX(v); });
    apply("width", [&](int v) { if (!fixed) size.setWidth(v); });
    apply("top", [&](int v) { place.setY(v); });
    apply("height", [&](int v) { if (!fixed) size.setHeight(v); });
    window.resize(size);
    window.move(place);
}

void Placement::save(const QWidget& window, const QString& name) const
{
    auto key = store_.createKey(kPlacementKey);
    if (!key)
        return;
    const QPoint place = window.pos();
    const QSize size = window.size();
    key->writeDword(valueName(name, "top"), static_cast<quint32>(place.y()));
    key->writeDword(valueName(name, "height"), static_cast<quint32>(size.height()));
    key->writeDword(valueName(name, "left"), static_cast<quint32>(place.x()));
    key->writeDword(valueName(name, "width"), static_cast<quint32>(size.width()));
}

}  // namespace halvex::console
