/*
 * Gives the main window's tabs their database access, message boxes and grid behaviour. An
 * operation passed to attempt() goes through attemptWith(), which opens or reconnects the main
 * attachment, runs the operation, and turns a DbError into one box and a false result. After such
 * an error both attachments carry a flag that makes their next use reconnect. The grid functions
 * work through the grid's model and selection model: they fetch grid->model() when called, so the
 * model must already be set, and they react to its reset and row signals from then on.
 */
#include "console/tab_kit.h"

#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace halvex::console {

// The flag is cleared only after the attachment has been made or reconnected. If either throws,
// the state stays as it was and the next call tries again.
db::Connection& WindowSession::Attachment::get(const db::ConnectionParams& params) {
    if (!connection) {
        connection = std::make_unique<db::Connection>(params);
    } else if (reconnectFirst) {
        connection->reconnect();
    }
    reconnectFirst = false;
    return *connection;
}

bool WindowSession::attemptWith(const std::function<void(db::Connection&)>& operation) {
    try {
        // connection() is called inside the try, so a DbError raised while attaching is reported
        // like one from the operation itself. Exceptions of other types pass through to the
        // caller.
        operation(connection());
        return true;
    } catch (const db::DbError& e) {
        // Whatever failed may have left the attachment unusable; the next operation
        // attaches afresh, so the window works again once the server is back.
        main_.reconnectFirst = true;
        // The operation may also have used sideConnection(), and the handler cannot tell which of
        // the two failed. Flagging a side attachment that was never opened does no harm: get()
        // simply opens it and clears the flag.
        side_.reconnectFirst = true;
        showError(e.text());
        return false;
    }
}

// The store lives only for this one call, so the operation must not keep a reference to it.
bool WindowSession::attempt(const std::function<void(ConsoleStore&)>& operation) {
    return attemptWith([&](db::Connection& connection) {
        ConsoleStore store(connection);
        operation(store);
    });
}

void WindowSession::showError(const QString& text) const {
    context_.boxes.show(window_, {QApplication::applicationName(), text, QMessageBox::Critical, QMessageBox::Ok});
}

// QSaveFile replaces the target only on commit(). The caller has to call that after writing; if
// the object is destroyed without it, the target stays as it was.
std::unique_ptr<QSaveFile> WindowSession::createExportFile() const {
    const QString path = files().ask(
        window_, {gui::FileDialogRequest::Kind::Save, QString(), QString(), QStringLiteral("Text File (*.txt)")});
    if (path.isEmpty()) return nullptr;
    auto file = std::make_unique<QSaveFile>(path);
    if (!file->open(QIODevice::WriteOnly)) {
        showError(QStringLiteral("Cannot create file \"%1\". %2")
                      .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), file->errorString()));
        return nullptr;
    }
    return file;
}

// Any answer other than Yes counts as a refusal.
bool WindowSession::confirmDelete() const {
    return context_.boxes.show(window_, {QApplication::applicationName(), QStringLiteral("Are you sure you want to delete?"),
                                         QMessageBox::Question, QMessageBox::Yes | QMessageBox::No}) ==
           QMessageBox::Yes;
}

// An empty list shows nothing, so callers can pass the outcome of a deletion without testing it.
// Otherwise one box carries a line per failure.
void WindowSession::reportFailures(const std::vector<DeletionFailure>& failures,
                                   const std::function<QString(Id)>& name) const {
    if (failures.empty()) return;
    QStringList lines;
    // Both values go into a single arg() call, so a "%2" inside a name is not taken for a
    // placeholder.
    for (const auto& f : failures) lines << QStringLiteral("%1: %2").arg(name(f.id), f.text);
    showError(QStringLiteral("These could not be deleted and are still there:\n") + lines.join(u'\n'));
}

void ConsoleTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeButtons();
}

// The page owns the grid, but setModel() does not pass ownership of the model. The popup is held
// as a bare pointer and must outlive the grid's use of it; with a null popup no menu handler is
// set up.
QTableView* makeGrid(QWidget* page, const QString& name, QAbstractItemModel* model, QMenu* popup) {
    auto* grid = new QTableView(page);
    grid->setObjectName(name);
    grid->setModel(model);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The row height is worked out once, from the font the grid has now: a font height of 13 gives
    // rows of 17 pixels. A later font change does not alter it.
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 4);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->horizontalHeader()->setCursor(Qt::PointingHandCursor);   // a hand over the title row only
    grid->setWordWrap(false);
    // The designed column widths leave no room for the style's wide cell margins.
    grid->setStyleSheet(QStringLiteral("QTableView::item { padding: 0px 1px; }"));
    if (popup) {
        grid->setContextMenuPolicy(Qt::CustomContextMenu);
        // For a scrolling view the signal's position is relative to the viewport. Mapping it
        // through the grid would shift the menu by the size of the headers.
        QObject::connect(grid, &QWidget::customContextMenuRequested, grid,
                         [grid, popup](const QPoint& at) { popup->popup(grid->viewport()->mapToGlobal(at)); });
    }
    return grid;
}

QPushButton* makeButton(QWidget* page, const QString& name, const QString& caption) {
    auto* button = new QPushButton(caption, page);
    button->setObjectName(name);
    button->resize(90, 25);
    return button;
}

QLabel* makeLabel(QWidget* page, const QString& name, const QString& text, int left, int top) {
    auto* l = new QLabel(text, page);
    l->setObjectName(name);
    l->move(left, top);
    // No layout sizes the label here, so it has to take the size of its text itself.
    l->adjustSize();
    return l;
}

// The rows are found again by their key (column 0), so that a dialog or a deletion
// does not lose the place in a long list.
void keepSelection(QTableView* grid) {
    // Shared by both handlers below and freed when their connections go. The first part holds the
    // selected rows' keys, the second the key of the current row.
    auto kept = std::make_shared<std::pair<QSet<QString>, QString>>();
    QAbstractItemModel* model = grid->model();
    // The keys must be read before the reset, because the reset empties the selection and makes
    // the old indexes invalid.
    QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, grid, [grid, model, kept] {
        kept->first.clear();
        for (const QModelIndex& index : grid->selectionModel()->selectedRows(0))
            kept->first.insert(index.data().toString());
        const QModelIndex current = grid->currentIndex();
        kept->second = current.isValid() ? model->index(current.row(), 0).data().toString() : QString();
    });
    // Slots run in the order they were connected. The view connected its own in setModel(), so it
    // has finished its reset before this one selects anything. With keys 3 and 7 selected, 7
    // current and 7 gone after the reset, only the row of 3 is selected and no current cell is
    // set.
    QObject::connect(model, &QAbstractItemModel::modelReset, grid, [grid, model, kept] {
        if (kept->first.isEmpty() && kept->second.isEmpty()) return;
        QItemSelection selection;
        QModelIndex current;
        const int rows = model->rowCount();
        const int lastColumn = model->columnCount() - 1;
        for (int r = 0; r < rows; ++r) {
            const QString id = model->index(r, 0).data().toString();
            if (kept->first.contains(id)) selection.select(model->index(r, 0), model->index(r, lastColumn));
            // The current cell returns to column 1, whichever column it was in before.
            if (id == kept->second) current = model->index(r, 1);
        }
        // NoUpdate moves the current cell without touching the selection, and the next call then
        // sets exactly the kept rows. A row that was current but not selected therefore stays
        // unselected.
        if (current.isValid()) grid->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
        grid->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        kept->first.clear();
        kept->second.clear();
    });
}

namespace {

// Event filter behind bindRowKeys(). It is a child of the grid, so it lives exactly as long as the
// grid needs it. `edit` is called without a test and must not be empty; `remove` may be.
class RowKeys final : public QObject {
public:
    RowKeys(QTableView* grid, std::function<void()> edit, std::function<void()> remove)
        : QObject(grid), edit_(std::move(edit)), remove_(std::move(remove)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter and Delete on the number pad arrive with KeypadModifier set; without the mask they
        // would count as modified keys.
        const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
        // Returning false hands combinations such as Ctrl+Enter on to the grid, while returning
        // true below keeps the grid from also acting on the key.
        if (modifiers != Qt::NoModifier) return false;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            edit_();
            return true;
        }
        if (key->key() == Qt::Key_Delete && remove_) {
            remove_();
            return true;
        }
        return false;
    }

private:
    std::function<void()> edit_;
    std::function<void()> remove_;
};

} // namespace

void bindRowKeys(QTableView* grid, std::function<void()> edit, std::function<void()> remove) {
    grid->installEventFilter(new RowKeys(grid, std::move(edit), std::move(remove)));
}

QLabel* addEmptyNote(QTableView* grid, const QString& name, const QString& text) {
    auto* note = new QLabel(text, grid->viewport());
    note->setObjectName(name);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    // Clicks, and the right click for the menu, pass through the note to the grid beneath.
    note->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(grid->viewport());
    layout->addWidget(note);
    // The note stays hidden, even over an empty model, until the first reset, insertion or removal
    // runs `update`.
    note->hide();
    QAbstractItemModel* model = grid->model();
    const auto update = [note, model] { note->setVisible(model->rowCount() == 0); };
    QObject::connect(model, &QAbstractItemModel::modelReset, note, update);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, note, update);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, note, update);
    return note;
}

// For an add, the keys present beforehand are collected, and the first row with a new key is
// taken. With 4 and 9 before and 4, 9, 12 after, the row of 12 is selected. If the save adds
// nothing, no row matches and the selection is left alone.
void selectSaved(QTableView* grid, const std::function<Id(int)>& idAt, std::optional<Id> edited,
                 const std::function<void()>& save) {
    QSet<Id> before;
    if (!edited) {
        const int rows = grid->model()->rowCount();
        before.reserve(rows);
        for (int r = 0; r < rows; ++r) before.insert(idAt(r));
    }
    // The list must be re-read before save() returns, as the rows are searched straight
    // afterwards.
    save();
    const int rows = grid->model()->rowCount();
    for (int r = 0; r < rows; ++r) {
        const Id id = idAt(r);
        if (edited ? id != *edited : before.contains(id)) continue;
        // The first visible column, so that the current cell is one the operator can see.
        int column = 0;
        while (column < grid->model()->columnCount() - 1 && grid->isColumnHidden(column)) ++column;
        const QModelIndex index = grid->model()->index(r, column);
        grid->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        grid->scrollTo(index);
        return;
    }
}

int selectedCount(const QTableView* grid) { return int(grid->selectionModel()->selectedRows().size()); }

// idAt receives row numbers of the list as it stands, so call this before the list is re-read.
std::vector<Id> selectedIds(const QTableView* grid, const std::function<Id(int)>& idAt) {
    std::vector<int> rows;
    for (const QModelIndex& index : grid->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    std::vector<Id> ids;
    for (int row : rows) ids.push_back(idAt(row));
    return ids;
}

// The current row need not be a selected one. The range test keeps a row past the end of the list
// from reaching idAt.
std::optional<Id> currentId(const QTableView* grid, const std::function<Id(int)>& idAt) {
    const QModelIndex current = grid->currentIndex();
    if (!current.isValid() || current.row() >= grid->model()->rowCount()) return std::nullopt;
    return idAt(current.row());
}

} // namespace halvex::console
