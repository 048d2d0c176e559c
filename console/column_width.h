#pragma once

#include <QAbstractItemView>
#include <QFont>
#include <QFontMetrics>
#include <QString>
#include <QStyle>

namespace halvex::console {

// The widest number a column of numbers is made for: the longest E.164 number.
inline const QString kLongestNumber = QStringLiteral("+999999999999999");

// The width a column of `view` needs to show `longest` whole, in the view's own font
// and style, so that a number or a status is never cut to "+4477009000...". Measured
// in bold, the widest a row can be drawn (the Inbox shows unread messages in bold).
inline int columnWidthFor(const QAbstractItemView& view, const QString& longest)
{
    QFont bold = view.font();
    bold.setBold(true);
    const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
    return QFontMetrics(bold).horizontalAdvance(longest) + 2 * margin + 8;
}

}  // namespace halvex::console
