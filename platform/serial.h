#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <cstddef>
#include <stdexcept>

namespace halvex::platform {

// Port names ("COM3") come from the settings; on Linux they have to become device
// paths. `mapping` wins (keys compared case-insensitively), an unmapped "COMn"
// means /dev/ttyS<n-1>, and anything else is taken to be a path already.
QString serialDevicePath(const QString& portName, const QMap<QString, QString>& mapping);

class SerialError : public std::runtime_error {
public:
    explicit SerialError(const QString& message);
};

struct SerialTimeouts {
    // A read gives up once this much time has passed since the call started,
    // however many bytes arrived in the meantime.
    std::chrono::milliseconds readTotal{3000};
    std::chrono::milliseconds write{3000};
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;

    // Exclusive, 115200 8N1, raw, no flow control. Does nothing if already open.
    void open(const QString& portName, const QString& devicePath, SerialTimeouts timeouts = {});
    void close();

    bool isOpen() const;
    QString portName() const;

    void write(const QByteArray& bytes);

    // Returns once maxBytes have arrived or the total read time-out has passed;
    // what arrived until then, possibly nothing.
    QByteArray read(std::size_t maxBytes);

    // Returns as soon as anything has arrived (whatever is available, up to
    // maxBytes), or empty after `timeout`.
    QByteArray readSome(std::size_t maxBytes, std::chrono::milliseconds timeout);

private:
    using Deadline = std::chrono::steady_clock::time_point;

    QByteArray readUntil(std::size_t maxBytes, Deadline deadline, bool returnOnFirstBytes);
    bool drainInto(QByteArray& buffer, std::size_t maxBytes);
    bool waitFor(short events, Deadline deadline) const;
    [[noreturn]] void fail(const QString& what) const;

    int fd_ = -1;
    bool exclusive_ = false;
    bool lineLost_ = false;
    QString portName_;
    SerialTimeouts timeouts_;
};

} // namespace halvex::platform
