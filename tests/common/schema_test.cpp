// The database that scripts/make-database creates: its tables and columns, key
// assignment and the code tables.
#include "tests/support/database_fixture.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

using testing::DatabaseTest;

class SchemaTest : public DatabaseTest {
protected:
    // "NAME TYPE NULL" per column, in table order, as the server describes them.
    QStringList columns(const QString& table) {
        const auto rows = db->query(QStringLiteral(
            "SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, F.RDB$FIELD_SUB_TYPE, F.RDB$FIELD_PRECISION, "
            "F.RDB$FIELD_SCALE, F.RDB$CHARACTER_LENGTH, COALESCE(RF.RDB$NULL_FLAG, 0) "
            "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
            "WHERE RF.RDB$RELATION_NAME = ? ORDER BY RF.RDB$FIELD_POSITION"),
            {table});
        QStringList out;
        for (const auto& r : rows) {
            QString type;
            switch (r.toInt(1)) {
            case 8: type = QStringLiteral("INTEGER"); break;
            case 12: type = QStringLiteral("DATE"); break;
            case 35: type = QStringLiteral("TIMESTAMP"); break;
            case 16:
                type = r.toInt(2) == 1 ? QStringLiteral("NUMERIC(%1,%2)").arg(r.toInt(3)).arg(-r.toInt(4))
                                        : QStringLiteral("BIGINT");
                break;
            case 37: type = QStringLiteral("VARCHAR(%1)").arg(r.toInt(5)); break;
            default: type = QStringLiteral("type%1").arg(r.toInt(1));
            }
            out << QStringLiteral("%1 %2%3").arg(r.toString(0), type,
                                                  r.toInt(6) ? QStringLiteral(" NOT NULL") : QString());
        }
        return out;
    }
};

TEST_F(SchemaTest, TablesHaveTheirColumnsInOrder) {
    const std::map<QString, QStringList> expected = {
        {QStringLiteral("USER_TBL"),
         {"USERID INTEGER NOT NULL", "FIRSTNAME VARCHAR(40) NOT NULL", "LASTNAME VARCHAR(40) NOT NULL",
          "TITLE VARCHAR(3)", "COMPANY VARCHAR(200)", "SMSNUMBER VARCHAR(20) NOT NULL", "REMARKS1 VARCHAR(255)",
          "REMARKS2 VARCHAR(255)", "REMARKS3 VARCHAR(255)", "NUMBERKEY VARCHAR(40)"}},
        {QStringLiteral("GROUP_TBL"), {"GROUPID INTEGER NOT NULL", "GROUPNAME VARCHAR(40)"}},
        {QStringLiteral("GROUPMEMBERS"), {"GROUPID INTEGER NOT NULL", "USERID INTEGER NOT NULL"}},
        {QStringLiteral("DATEFIELDS"), {"FIELDID INTEGER NOT NULL", "FIELDNAME VARCHAR(50)", "FIELDTYPE INTEGER"}},
        {QStringLiteral("DATETYPE"), {"DATETYPEID INTEGER NOT NULL", "TYPENAME VARCHAR(50)"}},
        {QStringLiteral("USERDATEVALUE"), {"FIELDID INTEGER NOT NULL", "USERID INTEGER NOT NULL", "DATEVALUE DATE"}},
        {QStringLiteral("SCHEDULEFREQ"), {"FREQID INTEGER NOT NULL", "FREQNAME VARCHAR(40)"}},
        {QStringLiteral("SCHEDULES"),
         {"SCHEDULEID INTEGER NOT NULL", "SNAME VARCHAR(100) NOT NULL", "STARTDATE DATE", "EVENTID INTEGER",
          "RECURRANCE INTEGER", "ENDDATE DATE", "SCHEDULEDHOUR NUMERIC(15,0) NOT NULL",
          "SCHEDULEDMINUTE NUMERIC(15,0) NOT NULL", "SMSMESSAGE VARCHAR(255)", "GROUPID INTEGER", "USERID INTEGER"}},
        {QStringLiteral("SMSQUEUE"),
         {"QUEUEID INTEGER NOT NULL", "SMSNUMBER VARCHAR(20) NOT NULL", "SMSMESSAGE1 VARCHAR(255)",
          "SMSMESSAGE2 VARCHAR(255)", "SCHEDULEID INTEGER", "USERID INTEGER", "QUEUEDAT TIMESTAMP",
          "ATTEMPTS INTEGER NOT NULL", "NEXTTRY TIMESTAMP", "LASTERROR VARCHAR(255)",
          "STALLS INTEGER NOT NULL"}},
    };
    for (const auto& [table, cols] : expected) EXPECT_EQ(columns(table), cols) << table.toStdString();
}

TEST_F(SchemaTest, KeySentAsMinusOneOrNullBecomesAscendingPositiveKey) {
    struct Case {
        const char* table;
        const char* insert;
    };
    const Case cases[] = {
        {"USER_TBL", "INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) VALUES (?, 'A', 'B', '0123') "
                     "RETURNING USERID"},
        {"GROUP_TBL", "INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (?, 'G') RETURNING GROUPID"},
        {"DATEFIELDS", "INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) VALUES (?, 'E', 70) RETURNING FIELDID"},
        {"SCHEDULES", "INSERT INTO SCHEDULES (SCHEDULEID, SNAME, SCHEDULEDHOUR, SCHEDULEDMINUTE) "
                      "VALUES (?, 'S', 8, 30) RETURNING SCHEDULEID"},
        {"SMSQUEUE", "INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER) VALUES (?, '+4412345') RETURNING QUEUEID"},
    };
    for (const auto& c : cases) {
        auto tx = db->begin();
        const auto first = tx.executeReturning(QString::fromLatin1(c.insert), {-1}).toInt64(0);
        const auto second = tx.executeReturning(QString::fromLatin1(c.insert), {db::Null}).toInt64(0);
        const auto third = tx.executeReturning(QString::fromLatin1(c.insert), {-1}).toInt64(0);
        tx.commit();
        EXPECT_GT(first, 0) << c.table;
        EXPECT_GT(second, first) << c.table;
        EXPECT_GT(third, second) << c.table;
    }
}

TEST_F(SchemaTest, CodeTablesHoldTheFiveRecurrenceCodes) {
    for (const char* sql : {"SELECT FREQID, FREQNAME FROM SCHEDULEFREQ ORDER BY FREQID",
                            "SELECT DATETYPEID, TYPENAME FROM DATETYPE ORDER BY DATETYPEID"}) {
        const auto rows = db->query(QString::fromLatin1(sql));
        ASSERT_EQ(rows.size(), 5u) << sql;
        const int codes[] = {10, 30, 50, 70, 90};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(rows[i].toInt(0), codes[i]);
            EXPECT_FALSE(rows[i].toString(1).isEmpty());
        }
    }
}

TEST_F(SchemaTest, MobileNumbersKeepLeadingZerosPlusAndLength) {
    const QStringList kept = {QStringLiteral("00447700900123"), QStringLiteral("+447700900123"),
                              QStringLiteral("98765432109876543210")};
    for (const QString& number : kept) {
        db->execute(QStringLiteral("INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) VALUES (-1, 'A', "
                                   "'B', ?)"),
                    {number});
    }
    const auto rows = db->query(QStringLiteral("SELECT SMSNUMBER FROM USER_TBL ORDER BY USERID"));
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[std::size_t(i)].toString(0), kept[i]);
}

TEST_F(SchemaTest, DatabaseRefusesNumbersThatAreNotNormalised) {
    for (const char* bad : {"12", "0044 77", "+", "44+1", "123456789012345678901", "abc"}) {
        EXPECT_THROW(db->execute(QStringLiteral("INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) "
                                                "VALUES (-1, 'A', 'B', ?)"),
                                 {QString::fromLatin1(bad)}),
                     db::DbError)
            << bad;
    }
}

TEST_F(SchemaTest, MembershipAndUserDatesAreUniquePerPair) {
    db->execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (1, 2)"));
    EXPECT_THROW(db->execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (1, 2)")), db::DbError);
    db->execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (3, 2, '1975-06-14')"));
    EXPECT_THROW(db->execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID) VALUES (3, 2)")), db::DbError);
}

} // namespace
} // namespace halvex
