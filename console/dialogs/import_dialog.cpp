/*
 * Lets the operator match the columns of a text table to user fields and events, correct values in
 * place and start the import. setTable() parks the table, and load() moves it into the model once
 * the captions are worked out from the events or from the file's own caption line. The menu on the
 * grid's header changes captions through assignColumn() and clearColumn(), which act on
 * currentColumn_. import() gives the model's table and captions to the store, shows the summary
 * and closes the dialog.
 */
#include "console/dialogs/import_dialog.h"

#include "gui/message_boxes.h"
#include "platform/clock.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace halvex::console::dialogs {

void ImportModel::reset(ImportTable table, Captions captions, int minimumColumns)
{
    beginResetModel();
    table_ = std::move(table);
    captions_ = std::move(captions);
    // The widest of the three sets the width, and captions_ is padded with empty captions to
    // match, so its size serves as the model's column count. A file of 4 fields with 10 captions
    // and a minimum of 11 gives 11 columns.
    const int columns = std::max({table_.columnCount(), minimumColumns, int(captions_.size())});
    captions_.resize(std::size_t(columns));
    endResetModel();
}

void ImportModel::setCaption(int column, const QString& caption)
{
    if (column < 0 || column >= int(captions_.size()))
        return;
    captions_[std::size_t(column)] = caption;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

int ImportModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : table_.rowCount();
}

int ImportModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(captions_.size());
}

QVariant ImportModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    // Short lines need no padding here: cell() gives an empty string when a line has too few TABs.
    return table_.cell(index.row(), index.column());
}

bool ImportModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    table_.setCell(index.row(), index.column(), value.toString());
    emit dataChanged(index, index);
    return true;
}

QVariant ImportModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    // Rows carry their line number in the file, so once a caption line is taken out the first row
    // shows 2.
    if (orientation == Qt::Vertical)
        return table_.lineNumber(section);
    return section < int(captions_.size()) ? captions_[std::size_t(section)] : QString();
}

Qt::ItemFlags ImportModel::flags(const QModelIndex& index) const
{
    return QAbstractTableModel::flags(index) | Qt::ItemIsEditable;
}

TImport::TImport(const DialogContext& context, QWidget* parent)
    : ConsoleDialog(context, QStringLiteral("import"), QPoint(192, 107), QSize(413, 485), false, parent),
      store_(context.db)
{
    setObjectName(QStringLiteral("TImport"));
    setWindowTitle(QStringLiteral("Import"));
    model_ = new ImportModel(this);
    grid_ = new QTableView(this);
    grid_->setObjectName(QStringLiteral("ValueGrid"));
    grid_->setModel(model_);
    grid_->verticalHeader()->setDefaultSectionSize(18);
    grid_->horizontalHeader()->setDefaultSectionSize(80);
    grid_->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    grid_->horizontalHeader()->setSectionsClickable(false);
    grid_->horizontalHeader()->setToolTip(QStringLiteral("Right-click a caption to choose what its column holds."));

    importPopup_ = new QMenu(this);
    importPopup_->setObjectName(QStringLiteral("importPopup"));
    auto* none = importPopup_->addAction(QStringLiteral("<None>"));
    none->setObjectName(QStringLiteral("mnNone"));
    connect(none, &QAction::triggered, this, &TImport::clearColumn);
    const std::pair<const char*, const char*> fixed[] = {
        {"mnTitle", "&Title"},         {"mnFirstName", "&First Name"}, {"mnLastName", "&Last Name"},
        {"mnCompany", "&Company"},     {"mnSMSNumber", "&SMS Number"}, {"mnRemarks1", "Remarks &1"},
        {"mnRemarks2", "Remarks &2"},  {"mnRemarks3", "Remarks &3"}};
    const auto& captions = userColumnCaptions();
    // Labels and captions pair by position, so the table above must keep the order of
    // userColumnCaptions(). The label is only shown; the caption of the same index is what
    // assignColumn() receives.
    for (int i = 0; i < 8; ++i) {
        auto* action = importPopup_->addAction(QString::fromLatin1(fixed[i].second));
        action->setObjectName(QString::fromLatin1(fixed[i].first));
        const QString caption = captions[std::size_t(i)].caption;
        connect(action, &QAction::triggered, this, [this, caption] { assignColumn(caption); });
    }
    // The count is 9 here, <None> and eight user columns; load() removes whatever follows them.
    fixedEntries_ = int(importPopup_->actions().size());
    connect(grid_->horizontalHeader(), &QHeaderView::customContextMenuRequested, this, [this](QPoint at) {
        const int column = grid_->horizontalHeader()->logicalIndexAt(at);
        if (column < 0)
            return;
        // popup() returns at once and the chosen action fires later, so the column has to be
        // remembered first.
        currentColumn_ = column;
        importPopup_->popup(grid_->horizontalHeader()->mapToGlobal(at));
    });

    auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("bnOk"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel->setObjectName(QStringLiteral("bnCancel"));
    connect(ok, &QPushButton::clicked, this, &TImport::import);
    connect(cancel, &QPushButton::clicked, this, &TImport::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* hint = new QLabel(QStringLiteral("Right-click a caption to choose what its column holds."), this);
    hint->setObjectName(QStringLiteral("lbHint"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(grid_, 1);
    layout->addLayout(buttons);
}

void TImport::setTable(ImportTable table)
{
    pending_ = std::move(table);
}

void TImport::load()
{
    events_ = store_.events();
    // The event entries of the last showing go; this showing's events come in.
    const auto actions = importPopup_->actions();
    // The list is a copy, so removing entries does not shift the indices. removeAction() only
    // detaches an entry, which the menu still owns, hence the deleteLater().
    for (int i = fixedEntries_; i < actions.size(); ++i) {
        importPopup_->removeAction(actions[i]);
        actions[i]->deleteLater();
    }
    for (const auto& e : events_) {
        auto* action = importPopup_->addAction(e.name);
        const QString name = e.name;
        connect(action, &QAction::triggered, this, [this, name] { assignColumn(name); });
    }
    // A caption line of this system names the columns itself and is not a user.
    Captions captions = defaultCaptions(events_);
    header_.clear();
    // fields(0) throws on a table without lines, so an empty file keeps the default captions.
    if (!pending_.empty()) {
        if (auto fromHeader = captionsFromHeader(pending_.fields(0), events_)) {
            header_ = pending_.takeFirstLine();
            captions = *fromHeader;
        }
    }
    // The minimum is one column more than the eight user columns and the events together: with 2
    // events the grid has at least 11.
    model_->reset(std::move(pending_), captions, int(events_.size()) + 9);
    // Moving a table leaves its counters behind, so a fresh one takes its place.
    pending_ = ImportTable();
    currentColumn_ = 0;
    summary_ = {};
}

void TImport::assignColumn(const QString& caption)
{
    const auto& captions = model_->captions();
    // With one caption above two columns, convertRow() would overwrite the first value or collect
    // two dates for one event. Choosing the caption the column already has brings up the message
    // too.
    if (std::find(captions.begin(), captions.end(), caption) != captions.end()) {
        context_.boxes.plain(this, caption + QStringLiteral(" is already selected"));
        return;
    }
    model_->setCaption(currentColumn_, caption);
}

void TImport::clearColumn()
{
    // Empty captions may repeat, so this skips the check made in assignColumn().
    model_->setCaption(currentColumn_, QString());
}

void TImport::import()
{
    const ImportTable& table = model_->table();
    std::unique_ptr<QProgressDialog> progress;
    ImportStore::Progress report;
    // Up to 2000 lines, report stays empty and run() makes no progress calls.
    if (table.rowCount() > 2000) {
        progress = std::make_unique<QProgressDialog>(QStringLiteral("Importing users..."), QStringLiteral("&Cancel"), 0,
                                                     table.rowCount(), this);
        progress->setObjectName(QStringLiteral("importProgress"));
        // On a modal progress dialog setValue() processes events, which lets a click on Cancel
        // arrive. The modality also keeps the grid from being edited while run() reads its table.
        progress->setWindowModality(Qt::WindowModal);
        progress->setMinimumDuration(500);
        report = [&progress](int done, int) {
            progress->setValue(done);
            // False asks run() to stop.
            return !progress->wasCanceled();
        };
    }
    summary_ = store_.run(table, model_->captions(), events_, QLocale::system(), context_.clock.now().date(), report);
    progress.reset();
    // run() replaces the whole summary, so the ignored columns can be added only afterwards.
    summary_.ignoredColumns = ignoredColumns(table, header_, model_->captions(), events_);
    const bool trouble = !summary_.failure.isEmpty() || summary_.cancelled || !summary_.skippedLines.empty()
        || !summary_.skippedDates.empty() || !summary_.ignoredColumns.empty();
    context_.boxes.show(this, {QGuiApplication::applicationDisplayName(), summaryText(summary_),
                               trouble ? QMessageBox::Warning : QMessageBox::Information, QMessageBox::Ok});
    // The result is Ok even when the import stopped or was cancelled; lastSummary() tells the
    // difference.
    done(QMessageBox::Ok);
}

}  // namespace halvex::console::dialogs
