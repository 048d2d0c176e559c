/*
 * Lets real dialogs run against a test database while the answers to their questions, the chosen
 * files and the time are set by the test. The members are bundled in a DialogContext, which a test
 * hands to the dialog it builds. The static helpers then work that dialog through the object names
 * of its widgets, and the insert helpers add rows and return their ids.
 */
#pragma once

#include "console/dialogs/dialog_base.h"
#include "console/placement.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"
#include "platform/clock.h"
#include "tests/support/database_fixture.h"

#include "common/db/database.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace halvex::testing {

// A database, answered boxes and file dialogs, a placement store of its own and a
// clock standing at a known moment: what the dialogs are made with.
class DialogsTest : public DatabaseTest {
protected:
    // Must stay ahead of placement, whose initialiser takes the path of the registry file from it.
    QTemporaryDir registryDir;
    gui::ScriptedMessageBoxes boxes;
    gui::ScriptedFileDialogs files;
    console::Placement placement{platform::Registry(registryDir.filePath(QStringLiteral("registry.json")))};
    platform::FixedClock clock{QDateTime(QDate(2026, 12, 15), QTime(9, 30))};
    // Must come after boxes, placement and clock, as members are built in the order declared. *db
    // is used here as well, so the base's constructor must already have set it; SetUp would run
    // too late.
    console::dialogs::DialogContext context{*db, boxes, placement, clock};

    QDate today() const { return clock.now().date(); }

    template <typename T>
    static T* child(QWidget& parent, const char* name)
    {
        // EXPECT is used because ASSERT needs a function returning void. The name is logged before
        // a null goes back to the caller.
        auto* w = parent.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static void click(QWidget& parent, const char* name)
    {
        auto* button = parent.findChild<QAbstractButton*>(QString::fromLatin1(name));
        // ASSERT leaves this helper, not the test that called it.
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    static void type(QWidget& parent, const char* name, const QString& text)
    {
        auto* w = parent.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(w, nullptr) << name;
        QTest::keyClicks(w, text);
    }
    int count(const QString& sql) { return db->query(sql).front().toInt(0); }
    QString lastBox() const { return boxes.shown().empty() ? QString() : boxes.shown().back().text; }

    // The row goes in with -1 as its key, and RETURNING gives the id to use from then on.
    std::int64_t addGroup(const QString& name)
    {
        return db->query(QStringLiteral("INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (-1, ?) RETURNING GROUPID"),
                         {name}).front().toInt64(0);
    }
    std::int64_t addEvent(const QString& name, std::int64_t type = 70)
    {
        return db->query(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) VALUES (-1, ?, ?) "
                                        "RETURNING FIELDID"),
                         {name, type}).front().toInt64(0);
    }
    // The last name and the number are the same for each user made here, so tests tell them apart
    // by id or first name.
    std::int64_t addUser(const QString& first, const QString& title = QStringLiteral("Mr."),
                         std::optional<std::int64_t> group = std::nullopt)
    {
        const auto id = db->query(QStringLiteral("INSERT INTO USER_TBL (USERID, TITLE, FIRSTNAME, LASTNAME, SMSNUMBER) "
                                                 "VALUES (-1, ?, ?, 'Lee', '0123456') RETURNING USERID"),
                                  {title, first}).front().toInt64(0);
        if (group)
            db->execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (?, ?)"), {*group, id});
        return id;
    }
};

}  // namespace halvex::testing
