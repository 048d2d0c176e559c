#pragma once

#include <QString>

#include <deque>
#include <vector>

class QWidget;

namespace halvex::gui {

// One file dialog as a window asks for it.
struct FileDialogRequest {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    QString caption;
    QString directory;
    QString filter;
};

// Every file dialog of the programs goes through here, so that tests can pick a file
// in advance instead of blocking on a modal window. An empty result means the
// operator cancelled.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual QString ask(QWidget* parent, const FileDialogRequest& request) = 0;
};

// The real, modal dialogs.
class SystemFileDialogs final : public FileDialogs {
public:
    QString ask(QWidget* parent, const FileDialogRequest& request) override;
};

// For tests: records each request and answers with the next scripted path, or with
// an empty path (cancelled) when nothing is scripted.
class ScriptedFileDialogs final : public FileDialogs {
public:
    QString ask(QWidget* parent, const FileDialogRequest& request) override;

    void setNextAnswer(const QString& path) { answers_.push_back(path); }
    const std::vector<FileDialogRequest>& asked() const { return asked_; }

private:
    std::deque<QString> answers_;
    std::vector<FileDialogRequest> asked_;
};

} // namespace halvex::gui
