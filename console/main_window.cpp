/*
 * Builds the console's main window: eight tabs over one shared session, the menus, and the titles
 * that carry row counts. The constructor makes the tabs, then the menus that call into them, then
 * reads the lists and lays everything out. Tabs ask for a refresh through callbacks placed in the
 * session, which lead back to refreshLists() and reloadSchedules(). The counts come on a path of
 * their own, requested by requestCounts() and written into the titles by showCounts() when
 * delivered.
 */
#include "console/main_window.h"

#include "console/message_models.h"

#include "console/background_read.h"
#include "console/editors.h"
#include "console/event_tab.h"
#include "console/group_tab.h"
#include "console/inbox_tab.h"
#include "console/list_models.h"
#include "console/log_tab.h"
#include "console/placement.h"
#include "console/schedule_tab.h"
#include "console/sent_tab.h"
#include "console/upcoming_tab.h"
#include "console/user_tab.h"
#include "common/installation_folder.h"
#include "gui/message_boxes.h"

#include <QCloseEvent>
#include <QLocale>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>

namespace halvex::console {

Tmain::Tmain(MainWindowContext context, QWidget* parent)
    : QMainWindow(parent), session_(std::move(context), this) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Halvex Mirelon (Demo)"));
    setGeometry(190, 67, 608, 527);
    // The designed sizes of buttons and columns were made for a small dialog font.
    QFont small = font();
    small.setPixelSize(11);
    setFont(small);
    // Comes after setGeometry(), so that a saved placement goes over the default position and
    // size.
    session_.context().placement.load(*this, QStringLiteral("main"));
    session_.refreshLists = [this] { refreshLists(); };
    session_.reloadSchedules = [this] { reloadSchedules(); };
    // openLists() asks for the counts, so this has to exist before it runs.
    counts_ = std::make_unique<BackgroundRead>(session_.context().database, this);

    buildTabs();
    buildMenus();
    listsOpen_ = openLists();
    applyLayout();
}

Tmain::~Tmain() {
    // The grids outlive the session their lists read through: hiding them as the window
    // goes may scroll one to its end, and what it then asked for would reach an
    // attachment already gone.
    userTab_->model().stop();
    scheduleTab_->model().stop();
    groupTab_->model().stop();
    sentTab_->model().stop();
    // The event list is not stopped here: setRows() gives it its rows whole and leaves it no
    // source to read from.
    inboxTab_->model().stop();
}

void Tmain::buildTabs() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    setCentralWidget(central);
    tabs_ = new QTabWidget(central);
    tabs_->setObjectName(QStringLiteral("PageControl1"));
    tabs_->move(8, 8);

    scheduleTab_ = new ScheduleTab(session_);
    userTab_ = new UserTab(session_);
    groupTab_ = new GroupTab(session_, [this](const QString& group) {
        userTab_->searchGroup(group);
        tabs_->setCurrentWidget(userTab_);
    });
    // Takes the user grid's model, so the user tab has to be made first. The order the operator
    // sees comes from the addTab() calls alone.
    eventTab_ = new EventTab(session_, userTab_->model());
    sentTab_ = new SentTab(session_);
    inboxTab_ = new InboxTab(session_);
    upcomingTab_ = new UpcomingTab(session_);
    logTab_ = new LogTab(session_);
    tabs_->addTab(scheduleTab_, QStringLiteral("&Schedule"));
    tabs_->addTab(groupTab_, QStringLiteral("&Groups"));
    tabs_->addTab(userTab_, QStringLiteral("&Users"));
    tabs_->addTab(eventTab_, QStringLiteral("E&vent"));
    tabs_->addTab(sentTab_, QStringLiteral("Se&nt"));
    tabs_->addTab(inboxTab_, QStringLiteral("&Inbox"));
    tabs_->addTab(upcomingTab_, QStringLiteral("U&pcoming"));
    tabs_->addTab(logTab_, QStringLiteral("&Logs"));

    inboxTab_->onUnread = [this](int unread) {
        tabs_->setTabText(tabs_->indexOf(inboxTab_),
                          unread > 0 ? QStringLiteral("&Inbox (%1)").arg(unread) : QStringLiteral("&Inbox"));
    };

    bnExit_ = new QPushButton(QStringLiteral("E&xit"), central);
    bnExit_->setObjectName(QStringLiteral("bnExit"));
    bnExit_->resize(75, 25);
    connect(bnExit_, &QPushButton::clicked, this, &QWidget::close);

    // Connected only once the tabs are in: adding the first one makes it current and emits
    // currentChanged, which would call shown() before the lists are read. The Schedule tab is
    // current from then on, so setCurrentWidget() below emits nothing, and openLists() loads that
    // tab instead.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (auto* tab = dynamic_cast<ConsoleTab*>(tabs_->widget(index))) tab->shown();
    });
    tabs_->setCurrentWidget(scheduleTab_);
}

void Tmain::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("File1"));
    makeAction(file, QStringLiteral("Import1"), QStringLiteral("&Import"), this, [this] {
        if (Editors* editors = session_.editors()) editors->importUsers();
        refreshLists();
    });
    QMenu* exportMenu = file->addMenu(QStringLiteral("&Export"));
    exportMenu->setObjectName(QStringLiteral("Export1"));
    makeAction(exportMenu, QStringLiteral("ExportUser"), QStringLiteral("User"), this, [this] { userTab_->exportUsers(); });
    // Leaves without saving the window's placement, unlike the Exit button, which closes the
    // window and so passes through closeEvent().
    makeAction(file, QStringLiteral("mnExit"), QStringLiteral("E&xit"), this, [this] { exitAtOnce(); });

    QMenu* add = menuBar()->addMenu(QStringLiteral("Add"));
    add->setObjectName(QStringLiteral("Add1"));
    makeAction(add, QStringLiteral("AddSchedule1"), QStringLiteral("&Schedule"), this, [this] { scheduleTab_->addSchedule(); });
    makeAction(add, QStringLiteral("AddGroup1"), QStringLiteral("&Group"), this, [this] { groupTab_->addGroup(); });
    makeAction(add, QStringLiteral("AddUser1"), QStringLiteral("&User"), this, [this] { userTab_->addUser(); });
    makeAction(add, QStringLiteral("AddEvent1"), QStringLiteral("&Event"), this, [this] { eventTab_->addEvent(); });

    QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("Help1"));
    makeAction(help, QStringLiteral("Index1"), QStringLiteral("&Topics"), this, [this] { showHelp(); });
    makeAction(help, QStringLiteral("OnlineSupport1"), QStringLiteral("Online Support "), this, [this] { showSupport(); });
    makeAction(help, QStringLiteral("About1"), QStringLiteral("&About"), this, [this] { showAbout(); });
}

// ---- layout -----------------------------------------------------------------------

void Tmain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    applyLayout();
}

void Tmain::applyLayout() {
    // Until buildTabs() has run there is nothing to lay out, neither the tabs nor bnExit_.
    if (!tabs_) return;
    const int w = frameGeometry().width();
    const int h = frameGeometry().height();
    // With a frame of 608 by 527 the tabs measure 578 by 415 and end at y = 423, since they start
    // at 8; the button goes to 498, 445, which leaves 22 pixels between them.
    tabs_->resize(w - 30, h - 112);
    bnExit_->move(w - 110, h - 82);
    for (int i = 0; i < tabs_->count(); ++i)
        if (auto* tab = dynamic_cast<ConsoleTab*>(tabs_->widget(i))) tab->fitWindow(w, h);
}

// ---- lists ------------------------------------------------------------------------

bool Tmain::openLists() {
    const bool read = session_.attempt([this](ConsoleStore& store) {
        store.fillNumberKeys();
        store.addPeopleChangeCounter();
        auto events = store.events();
        // The columns are set while `events` still holds its rows, which the next line moves away,
        // and before userTab_->reload() reads the users to show in them.
        userTab_->model().setEventColumns(events);
        eventTab_->model().setRows(std::move(events));
    });
    if (read) {
        scheduleTab_->reload();
        groupTab_->reload(false);   // members counted when the tab is shown
        userTab_->reload();
        requestCounts();
        // The tab's title tells of new messages before the tab is opened.
        inboxTab_->countUnread();
    }
    return read;
}

void Tmain::refreshLists() {
    const bool read = session_.attempt([this](ConsoleStore& store) {
        store.fillNumberKeys();   // users written meanwhile by something that does not key them
        eventTab_->model().setRows(store.events());
    });
    // Members are counted only where they show.
    if (read) groupTab_->reload(tabs_->currentWidget() == groupTab_);
    requestCounts();
    userTab_->reload();
    inboxTab_->countUnread();
}

bool Tmain::countsPending() const { return counts_->busy(); }

void Tmain::requestCounts() {
    // The work is in two steps: this function reads the counts through the connection it is given,
    // and the one it returns writes them into the titles. They are captured by value, because the
    // local is gone once this function has returned.
    counts_->request([this](db::Connection& connection) -> BackgroundRead::Delivery {
        const ListCounts counts = ConsoleStore(connection).counts();
        return [this, counts] { showCounts(counts); };
    });
}

void Tmain::showCounts(const ListCounts& counts) {
    const QLocale locale;
    const auto caption = [&](QWidget* tab, const QString& name, std::int64_t n) {
        // The whole title is written anew, so `name` has to bring its & along or the tab would
        // lose its shortcut. In an English locale 12345 users give "&Users (12,345)".
        tabs_->setTabText(tabs_->indexOf(tab), QStringLiteral("%1 (%2)").arg(name, locale.toString(qlonglong(n))));
    };
    caption(scheduleTab_, QStringLiteral("&Schedule"), counts.schedules);
    caption(groupTab_, QStringLiteral("&Groups"), counts.groups);
    caption(userTab_, QStringLiteral("&Users"), counts.users);
    caption(eventTab_, QStringLiteral("E&vent"), counts.events);
}

void Tmain::reloadSchedules() {
    scheduleTab_->reload();
    requestCounts();
}

// ---- help, about, closing ---------------------------------------------------------

void Tmain::showHelp() {
    const MainWindowContext& context = session_.context();
    context.openUrl(QUrl::fromLocalFile(installationFilePath(context.workingFolder, QStringLiteral("help.html"))));
}

void Tmain::showSupport() {
    const MainWindowContext& context = session_.context();
    const QUrl url(context.supportUrl, QUrl::StrictMode);
    // A bare host name parses as a valid relative URL, which is why the scheme is asked for as
    // well: without one the address is turned down here and not handed to openUrl().
    if (context.supportUrl.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        context.boxes.plain(this, QStringLiteral("No support address is configured. Set SupportUrl in the [Console] "
                                                 "section of halvex.conf."));
        return;
    }
    context.openUrl(url);
}

void Tmain::showAbout() {
    if (!about_) return;
    about_->setWindowModality(Qt::ApplicationModal);
    about_->show();
    // show() does nothing for a box that is already open, so it is also brought to the front and
    // given the focus.
    about_->raise();
    about_->activateWindow();
}

void Tmain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Before the window is first shown, frameGeometry() has no frame to count in, so the
    // constructor's layout may fall short by the borders and title bar. It is made again here.
    applyLayout();
    // Show events come again whenever the window is hidden and shown, but the about box opens by
    // itself only for the first. The timer of 0 waits for the event loop, so the main window's own
    // show is finished before the box opens.
    if (!aboutShown_) {
        aboutShown_ = true;
        QTimer::singleShot(0, this, &Tmain::showAbout);
    }
}

void Tmain::closeEvent(QCloseEvent* event) {
    if (!exiting_) session_.context().placement.save(*this, QStringLiteral("main"));
    event->accept();
}

void Tmain::exitAtOnce() {
    // Set before quit(), so that a close event on the way out saves no placement.
    exiting_ = true;
    session_.context().quit();
}

} // namespace halvex::console
