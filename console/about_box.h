#pragma once

#include <QDialog>

namespace halvex::console {

class Placement;

// The about box: product, version and the legal notice. Created once and shown
// again and again; it remembers its place as "about".
class TAboutForm : public QDialog {
public:
    TAboutForm(const Placement& placement, QWidget* parent = nullptr);

protected:
    void done(int result) override;

private:
    const Placement& placement_;
};

inline const QString kLegalNotice = QStringLiteral(
    "Halvex Mirelon sends text messages on a schedule.\n\n"
    "Copyright (c) Halvex. All rights reserved.\n\n"
    "This program is licensed, not sold. You may use it on the computers of the "
    "organisation that licensed it. It is provided as is, without warranty of any kind; "
    "Halvex is not liable for messages sent, delayed or not sent.");

} // namespace halvex::console
