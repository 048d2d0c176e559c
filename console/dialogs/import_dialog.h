#pragma once

#include "console/dialogs/dialog_base.h"
#include "console/dialogs/import_store.h"

#include <QAbstractTableModel>

class QMenu;
class QTableView;

namespace halvex::console::dialogs {

// The lines of the file under their column captions; values can be corrected in place.
class ImportModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    void reset(ImportTable table, Captions captions, int minimumColumns);
    const ImportTable& table() const { return table_; }
    const Captions& captions() const { return captions_; }
    void setCaption(int column, const QString& caption);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    ImportTable table_;
    Captions captions_;
};

// Shows a file's lines, lets the operator say what each column holds, and imports them.
class TImport : public ConsoleDialog {
public:
    TImport(const DialogContext& context, QWidget* parent = nullptr);

    // The file's lines, read by the Import command before the dialog is shown.
    void setTable(ImportTable table);
    // The column the caption menu works on (the caption last right-clicked).
    void setCurrentColumn(int column) { currentColumn_ = column; }
    void assignColumn(const QString& caption);
    void clearColumn();
    QMenu* columnMenu() const { return importPopup_; }
    const ImportSummary& lastSummary() const { return summary_; }

protected:
    void load() override;

private:
    void import();

    ImportStore store_;
    ImportTable pending_;
    QStringList header_;   // the file's caption line, when it had one
    std::vector<ImportEvent> events_;
    ImportSummary summary_;
    int currentColumn_ = 0;
    ImportModel* model_;
    QTableView* grid_;
    QMenu* importPopup_;
    int fixedEntries_ = 0;
};

}  // namespace halvex::console::dialogs
