#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace halvex::platform {

class RegistryKey;

// The machine-wide settings store that stands in for HKEY_LOCAL_MACHINE.
//
// Key paths are backslash-separated ("\SOFTWARE\Halvex\Scheduler"); the leading
// backslash is optional and empty segments are ignored. Key and value names
// compare case-insensitively, as on Windows, but keep the case they were
// created with.
//
// Several programs share one store file, so nothing is cached: every call
// re-reads the file, and every change is a locked read-modify-write that
// replaces the file atomically.
//
// Callers treat the store as best effort, so nothing here throws. A store file
// that exists but cannot be read or understood reads as empty, and every change
// to it is refused (returns false) rather than overwriting what may be a
// damaged but recoverable file.
//
// The object only names the file; all state lives in the file, hence the
// const methods and cheap copies.
class Registry {
public:
    explicit Registry(QString filePath);

    // HALVEX_REGISTRY if set and non-empty, else /var/lib/halvex/registry.json.
    static QString defaultFilePath();

    const QString& filePath() const;

    // An existing key; std::nullopt if it does not exist.
    std::optional<RegistryKey> openKey(const QString& path) const;
    // The key, created together with any missing parents; std::nullopt if the
    // store cannot be written.
    std::optional<RegistryKey> createKey(const QString& path) const;

    bool keyExists(const QString& path) const;
    // Deletes the key with all its sub-keys and values. The root cannot be deleted.
    bool deleteKey(const QString& path) const;

private:
    QString filePath_;
};

// A handle to one key. Like a Windows key handle it stays bound to that key:
// once the key has been deleted, reads find nothing and writes fail rather
// than bring the key back.
class RegistryKey {
public:
    // std::nullopt when the value is missing or holds the other type.
    std::optional<quint32> readDword(const QString& name) const;
    std::optional<QString> readString(const QString& name) const;

    // Writing a value of the other type replaces it.
    bool writeDword(const QString& name, quint32 value) const;
    bool writeString(const QString& name, const QString& value) const;
    bool deleteValue(const QString& name) const;

    // Sorted case-insensitively; sub-key names are direct children only.
    QStringList valueNames() const;
    QStringList subKeyNames() const;

private:
    friend class Registry;
    RegistryKey(Registry registry, QStringList path);

    Registry registry_;
    QStringList path_;
};

}  // namespace halvex::platform
