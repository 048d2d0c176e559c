#pragma once

#include <QDate>
#include <QLocale>
#include <QString>

namespace halvex {

// The columns of a USER_TBL row that a message template can name. A NULL column is
// passed as an empty (or null) string.
struct UserFields {
    QString firstName;
    QString lastName;
    QString title;
    QString company;
    QString smsNumber;
    QString remarks1;
    QString remarks2;
    QString remarks3;
};

// Fills message templates for one day. The placeholders {LN} {FN} {TT} {CO} {NO}
// {R1} {R2} {R3} {D1} {D2} {D3} {D4} are replaced in that order, each everywhere
// and in any letter case. A replacement's text is searched by the later
// placeholders only, so a last name holding "{FN}" gets the first name put in,
// while a first name holding "{LN}" stays as written. Other brace codes are kept.
//
// One schedule run fills a great many messages with the same date, so the four
// date texts are made once, here, rather than per message.
class MessageComposer {
public:
    MessageComposer(QDate today, const QLocale& locale);

    QString compose(const QString& messageTemplate, const UserFields& user) const;

private:
    QString shortMonthDate_;  // {D1} "05 Mar 2004"
    QString longMonthDate_;   // {D2} "05 March 2004"
    QString dayMonthDate_;    // {D3} "05/03/2004"
    QString monthDayDate_;    // {D4} "03/05/2004"
};

// One message on its own; prefer a MessageComposer for many messages of one day.
QString composeMessage(const QString& messageTemplate, const UserFields& user, QDate today,
                       const QLocale& locale);

// The two text columns of an SMSQUEUE row. An empty part2 is stored as NULL.
struct QueueText {
    QString part1;
    QString part2;
};

// Characters 1 to 255 go to part1, 256 to 510 to part2; the rest is dropped.
QueueText splitForQueue(const QString& text);

}  // namespace halvex
