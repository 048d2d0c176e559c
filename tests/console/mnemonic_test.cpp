// Every window of the console, walked for its Alt shortcuts: no letter may name two
// things in one window (on the main window, in any tab with the tabs, menus and Exit).
#include "console/about_box.h"
#include "console/dialogs/date_pick_form.h"
#include "console/dialogs/event_form.h"
#include "console/dialogs/group_form.h"
#include "console/dialogs/import_dialog.h"
#include "console/dialogs/membership_dialog.h"
#include "console/dialogs/schedule_form.h"
#include "console/dialogs/user_form.h"
#include "console/reply_dialog.h"
#include "tests/console/window_fixture.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <map>

namespace halvex::testing {
namespace {

// Each Alt shortcut the window answers as it stands, with the captions that carry it.
std::map<QString, QStringList> mnemonicsOf(QWidget& window) {
    std::map<QString, QStringList> found;
    // QKeySequence::mnemonic turns "&Save" into Alt+S and gives an empty sequence for a caption
    // with no marked letter, so unmarked captions never enter the map.
    const auto note = [&](const QString& caption) {
        const QKeySequence key = QKeySequence::mnemonic(caption);
        if (!key.isEmpty()) found[key.toString()] << caption;
    };
    // isVisibleTo asks whether the widget would show if the window did, so a dialog that was never
    // shown can be walked, while pages behind the current tab are left out.
    const auto shown = [&](QWidget* w) { return w == &window || w->isVisibleTo(&window); };
    for (auto* button : window.findChildren<QAbstractButton*>())
        if (shown(button)) note(button->text());
    // A label answers its shortcut only by passing the focus to its buddy, so a label without one
    // claims no letter.
    for (auto* label : window.findChildren<QLabel*>())
        if (label->buddy() && shown(label)) note(label->text());
    for (auto* box : window.findChildren<QGroupBox*>())
        if (shown(box)) note(box->title());
    for (auto* bar : window.findChildren<QTabBar*>())
        if (shown(bar))
            for (int i = 0; i < bar->count(); ++i) note(bar->tabText(i));
    // Only the top-level menus count. The entries inside a menu take their letters while it is
    // open, so they do not compete with the window.
    for (auto* bar : window.findChildren<QMenuBar*>())
        for (QAction* menu : bar->actions()) note(menu->text());
    return found;
}

// One line for each letter carried by two or more captions, such as "Alt+S: &Save, &Send", in the
// order of the map's keys.
QStringList clashesIn(QWidget& window) {
    QStringList clashes;
    for (const auto& [key, captions] : mnemonicsOf(window))
        if (captions.size() > 1) clashes << key + QStringLiteral(": ") + captions.join(QStringLiteral(", "));
    return clashes;
}

class Mnemonics : public MainWindowTest {};

TEST_F(Mnemonics, NoAltShortcutNamesTwoThingsInAnyTabOfTheMainWindow) {
    open();
    auto* tabs = find<QTabWidget>("PageControl1");
    for (int i = 0; i < tabs->count(); ++i) {
        // Only the current page passes the visibility check, so each tab has to be made current
        // before the walk. Tab captions and menus are counted again every time.
        tabs->setCurrentIndex(i);
        // Comparing with an empty list, not just testing for emptiness, makes a failure print the
        // clashing captions.
        EXPECT_EQ(clashesIn(*window), QStringList()) << qPrintable(tabs->tabText(i));
    }
}

TEST_F(Mnemonics, NoAltShortcutNamesTwoThingsInAnyDialog) {
    // The dialogs are only built, never shown or run, which is enough for the walk and keeps the
    // test from blocking in a modal loop.
    console::dialogs::DialogContext context{*db, boxes, placement, clock};
    console::dialogs::TuserForm user(context);
    console::dialogs::TgroupForm group(context);
    console::dialogs::TassignMemberToGroup members(context);
    console::dialogs::TscheduleForm schedule(context);
    console::dialogs::TDatePickForm datePick;
    console::dialogs::TEventForm event(context);
    console::dialogs::TImport import(context);
    console::TAboutForm about(placement);
    // Nothing here presses Send, so the callback only has to satisfy the constructor.
    console::TReplyForm reply(QStringLiteral("+447700900123"), [](const QString&) { return std::nullopt; });
    const std::pair<const char*, QWidget*> windows[] = {
        {"user editor", &user},       {"group editor", &group},    {"membership", &members},
        {"schedule editor", &schedule}, {"date picker", &datePick}, {"event editor", &event},
        {"import", &import},          {"about box", &about},       {"reply", &reply}};
    for (const auto& [name, dialog] : windows) EXPECT_EQ(clashesIn(*dialog), QStringList()) << name;
}

} // namespace
} // namespace halvex::testing
