#include "console/about_box.h"

#include "console/placement.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>

namespace halvex::console {

namespace {

// The product's mark, drawn from its geometry so that it is sharp at any scale: a
// speech bubble with a clock hand inside, and the name beside it.
class Logo : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor blue(0x1f, 0x5f, 0xa8);
        p.fillRect(rect(), QColor(0xf4, 0xf7, 0xfb));
        // The bubble.
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(8, 8, 64, 46), 12, 12);
        QPolygonF tail;
        tail << QPointF(22, 50) << QPointF(16, 66) << QPointF(36, 52);
        bubble.addPolygon(tail);
        p.setPen(Qt::NoPen);
        p.setBrush(blue);
        p.drawPath(bubble.simplified());
        // The clock in it.
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(40, 31), 15, 15);
        p.setPen(QPen(blue, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(40, 31), QPointF(40, 21));
        p.drawLine(QPointF(40, 31), QPointF(48, 35));
        // The name.
        QFont font = p.font();
        font.setPixelSize(26);
        font.setBold(true);
        p.setFont(font);
        p.setPen(blue);
        p.drawText(QRectF(82, 6, width() - 84, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Halvex"));
        font.setPixelSize(15);
        font.setBold(false);
        p.setFont(font);
        p.setPen(QColor(0x44, 0x44, 0x44));
        p.drawText(QRectF(84, 42, width() - 86, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Mirelon"));
    }
};

} // namespace

TAboutForm::TAboutForm(const Placement& placement, QWidget* parent) : QDialog(parent), placement_(placement) {
    setObjectName(QStringLiteral("TAboutForm"));
    setWindowTitle(QStringLiteral("About Halvex Mirelon"));
    setGeometry(274, 86, 274, 416);
    QFont small = font();
    small.setPixelSize(11);
    setFont(small);
    placement_.load(*this, QStringLiteral("about"));

    auto* image = new Logo(this);
    image->setObjectName(QStringLiteral("Image1"));
    image->setGeometry(8, 8, 241, 73);

    auto* version = new QLabel(QStringLiteral("Mirelon version 1.0"), this);
    version->setObjectName(QStringLiteral("Label1"));
    version->move(16, 88);
    version->adjustSize();

    auto* notice = new QPlainTextEdit(kLegalNotice, this);
    notice->setObjectName(QStringLiteral("Memo1"));
    notice->setReadOnly(true);
    notice->setGeometry(16, 176, 233, 161);

    auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("bnOk"));
    ok->setGeometry(168, 352, 75, 25);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Every way of closing it (Ok, the close box, Escape) ends here.
void TAboutForm::done(int result) {
    placement_.save(*this, QStringLiteral("about"));
    (void)result;
    QDialog::done(QDialog::Accepted);   // the close box counts as Ok
}

} // namespace halvex::console
