#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::platform {

namespace {

using Value = std::variant<quint32, QString>;

struct Key {
    QString name;
    std::vector<std::pair<QString, Value>> values;
    std::vector<Key> subKeys;
};

// Bumped only when an older program could no longer read the file correctly;
// an unknown version is treated like a damaged file so it is never rewritten.
constexpr int kFormatVersion = 1;

// Long enough to ride out another program's read-modify-write, short enough
// that a wedged lock does not hang a caller that ignores the result anyway.
constexpr std::chrono::milliseconds kLockTimeout{5000};

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QStringList splitPath(const QString& path)
{
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// Templated on constness so one lookup serves both reads and updates.
template <typename K>
K* findSubKey(K& key, const QString& name)
{
    for (auto& child : key.subKeys) {
        if (sameName(child.name, name))
            return &child;
    }
    return nullptr;
}

template <typename K>
K* findKey(K& root, const QStringList& path)
{
    K* key = &root;
    for (const QString& name : path) {
        key = findSubKey(*key, name);
        if (!key)
            return nullptr;
    }
    return key;
}

const Value* findValue(const Key& key, const QString& name)
{
    for (const auto& [valueName, value] : key.values) {
        if (sameName(valueName, name))
            return &value;
    }
    return nullptr;
}

void setValue(Key& key, const QString& name, Value value)
{
    for (auto& [valueName, existing] : key.values) {
        if (sameName(valueName, name)) {
            existing = std::move(value);
            return;
        }
    }
    key.values.emplace_back(name, std::move(value));
}

QStringList sortedNames(QStringList names)
{
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

// --- File format -----------------------------------------------------------
// {"version": 1, "root": KEY}
// KEY   = {"values": {NAME: VALUE, ...}, "keys": {NAME: KEY, ...}}
// VALUE = {"type": "dword", "data": 5} | {"type": "string", "data": "text"}
// Parsing is strict: anything this code would not write back unchanged makes
// the whole file unusable, because rewriting it would silently drop data.

std::optional<Value> valueFromJson(const QJsonValue& json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject object = json.toObject();
    if (object.size() != 2)
        return std::nullopt;
    const QString type = object.value(QLatin1String("type")).toString();
    const QJsonValue data = object.value(QLatin1String("data"));
    if (type == QLatin1String("string") && data.isString())
        return Value{data.toString()};
    if (type == QLatin1String("dword") && data.isDouble()) {
        const double number = data.toDouble();
        if (number >= 0 && number <= 0xFFFFFFFFu && std::floor(number) == number)
            return Value{static_cast<quint32>(number)};
    }
    return std::nullopt;
}

bool hasOnlyMembers(const QJsonObject& object, std::initializer_list<const char*> allowed)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* name) {
            return it.key() == QLatin1String(name);
        });
        if (!known)
            return false;
    }
    return true;
}

std::optional<Key> keyFromJson(const QString& name, const QJsonValue& json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject object = json.toObject();
    const QJsonValue values = object.value(QLatin1String("values"));
    const QJsonValue subKeys = object.value(QLatin1String("keys"));
    if (!hasOnlyMembers(object, {"values", "keys"}) || !(values.isUndefined() || values.isObject())
        || !(subKeys.isUndefined() || subKeys.isObject()))
        return std::nullopt;

    Key key{name, {}, {}};
    const QJsonObject valueObject = values.toObject();
    for (auto it = valueObject.begin(); it != valueObject.end(); ++it) {
        auto value = valueFromJson(it.value());
        if (!value || findValue(key, it.key()))
            return std::nullopt;
        key.values.emplace_back(it.key(), std::move(*value));
    }
    const QJsonObject keyObject = subKeys.toObject();
    for (auto it = keyObject.begin(); it != keyObject.end(); ++it) {
        // A name that a path could never address would be unreachable data.
        if (it.key().isEmpty() || it.key().contains(QLatin1Char('\\')) || findSubKey(key, it.key()))
            return std::nullopt;
        auto child = keyFromJson(it.key(), it.value());
        if (!child)
            return std::nullopt;
        key.subKeys.push_back(std::move(*child));
    }
    return key;
}

QJsonObject keyToJson(const Key& key)
{
    QJsonObject values;
    for (const auto& [name, value] : key.values) {
        QJsonObject json;
        if (const auto* dword = std::get_if<quint32>(&value)) {
            json.insert(QLatin1String("type"), QLatin1String("dword"));
            json.insert(QLatin1String("data"), static_cast<qint64>(*dword));
        } else {
            json.insert(QLatin1String("type"), QLatin1String("string"));
            json.insert(QLatin1String("data"), std::get<QString>(value));
        }
        values.insert(name, json);
    }
    QJsonObject subKeys;
    for (const Key& child : key.subKeys)
        subKeys.insert(child.name, keyToJson(child));

    QJsonObject object;
    if (!values.isEmpty())
        object.insert(QLatin1String("values"), values);
    if (!subKeys.isEmpty())
        object.insert(QLatin1String("keys"), subKeys);
    return object;
}

// A missing or blank file is an empty store; std::nullopt means the file is
// there but unusable and must be left alone.
std::optional<Key> load(const QString& filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!QFileInfo::exists(filePath))
            return Key{};
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    if (bytes.trimmed().isEmpty())
        return Key{};

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (!hasOnlyMembers(object, {"version", "root"})
        || object.value(QLatin1String("version")) != QJsonValue(kFormatVersion))
        return std::nullopt;
    return keyFromJson(QString(), object.value(QLatin1String("root")));
}

Key loadOrEmpty(const QString& filePath)
{
    return load(filePath).value_or(Key{});
}

bool save(const QString& filePath, const Key& root)
{
    QJsonObject object;
    object.insert(QLatin1String("version"), kFormatVersion);
    object.insert(QLatin1String("root"), keyToJson(root));

    // QSaveFile writes beside the target and renames over it on commit, so a
    // crash leaves either the old store or the new one, never half of one.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    return file.commit();
}

// Applies `change` to the current contents under the store's lock. `change`
// returns false when there is nothing it can do (missing key or value); the
// file is then left untouched.
bool update(const QString& filePath, const std::function<bool(Key&)>& change)
{
    if (!QDir().mkpath(QFileInfo(filePath).absolutePath()))
        return false;

    // Serialises read-modify-write cycles between programs sharing the store,
    // so one program's change is not lost under another's.
    QLockFile lock(filePath + QLatin1String(".lock"));
    if (!lock.tryLock(kLockTimeout))
        return false;

    std::optional<Key> root = load(filePath);
    if (!root) {
        qWarning("Registry store %s is unreadable; refusing to overwrite it", qPrintable(filePath));
        return false;
    }
    if (!change(*root))
        return false;
    return save(filePath, *root);
}

template <typename T>
std::optional<T> readValue(const QString& filePath, const QStringList& keyPath, const QString& name)
{
    const Key root = loadOrEmpty(filePath);
    const Key* key = findKey(root, keyPath);
    const Value* value = key ? findValue(*key, name) : nullptr;
    const T* typed = value ? std::get_if<T>(value) : nullptr;
    if (!typed)
        return std::nullopt;
    return *typed;
}

bool writeValue(const QString& filePath, const QStringList& keyPath, const QString& name, const Value& value)
{
    return update(filePath, [&](Key& root) {
        Key* key = findKey(root, keyPath);
        if (!key)
            return false;
        setValue(*key, name, value);
        return true;
    });
}

}  // namespace

// --- Registry ----------------------------------------------------------------

Registry::Registry(QString filePath) : filePath_(std::move(filePath)) {}

QString Registry::defaultFilePath()
{
    const QString fromEnvironment = qEnvironmentVariable("HALVEX_REGISTRY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral("/var/lib/halvex/registry.json");
}

const QString& Registry::filePath() const
{
    return filePath_;
}

std::optional<RegistryKey> Registry::openKey(const QString& path) const
{
    if (!keyExists(path))
        return std::nullopt;
    return RegistryKey(*this, splitPath(path));
}

std::optional<RegistryKey> Registry::createKey(const QString& path) const
{
    // Most creates find the key already there; do not rewrite the file for them.
    if (keyExists(path))
        return RegistryKey(*this, splitPath(path));

    const QStringList names = splitPath(path);
    const bool created = update(filePath_, [&](Key& root) {
        Key* key = &root;
        for (const QString& name : names) {
            Key* child = findSubKey(*key, name);
            if (!child) {
                key->subKeys.push_back(Key{name, {}, {}});
                child = &key->subKeys.back();
            }
            key = child;
        }
        return true;
    });
    if (!created)
        return std::nullopt;
    return RegistryKey(*this, names);
}

bool Registry::keyExists(const QString& path) const
{
    const Key root = loadOrEmpty(filePath_);
    return findKey(root, splitPath(path)) != nullptr;
}

bool Registry::deleteKey(const QString& path) const
{
    QStringList names = splitPath(path);
    if (names.isEmpty())
        return false;
    const QString leaf = names.takeLast();
    return update(filePath_, [&](Key& root) {
        Key* parent = findKey(root, names);
        if (!parent)
            return false;
        return std::erase_if(parent->subKeys, [&](const Key& child) { return sameName(child.name, leaf); }) > 0;
    });
}

// --- RegistryKey -------------------------------------------------------------

RegistryKey::RegistryKey(Registry registry, QStringList path)
    : registry_(std::move(registry)), path_(std::move(path))
{
}

std::optional<quint32> RegistryKey::readDword(const QString& name) const
{
    return readValue<quint32>(registry_.filePath(), path_, name);
}

std::optional<QString> RegistryKey::readString(const QString& name) const
{
    return readValue<QString>(registry_.filePath(), path_, name);
}

bool RegistryKey::writeDword(const QString& name, quint32 value) const
{
    return writeValue(registry_.filePath(), path_, name, value);
}

bool RegistryKey::writeString(const QString& name, const QString& value) const
{
    return writeValue(registry_.filePath(), path_, name, value);
}

bool RegistryKey::deleteValue(const QString& name) const
{
    return update(registry_.filePath(), [&](Key& root) {
        Key* key = findKey(root, path_);
        if (!key)
            return false;
        return std::erase_if(key->values, [&](const auto& entry) { return sameName(entry.first, name); }) > 0;
    });
}

QStringList RegistryKey::valueNames() const
{
    const Key root = loadOrEmpty(registry_.filePath());
    QStringList names;
    if (const Key* key = findKey(root, path_)) {
        for (const auto& entry : key->values)
            names.append(entry.first);
    }
    return sortedNames(names);
}

QStringList RegistryKey::subKeyNames() const
{
    const Key root = loadOrEmpty(registry_.filePath());
    QStringList names;
    if (const Key* key = findKey(root, path_)) {
        for (const Key& child : key->subKeys)
            names.append(child.name);
    }
    return sortedNames(names);
}

}  // namespace halvex::platform
