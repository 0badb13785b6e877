// TBranchReportForm ("分店報表"): a branch's buy/sell summary per currency ("買賣總表") or
// its exchanges one by one ("買賣詳表") over a period, as the server computes them, with a
// totals line, sorting by a header click, column widths the user drags, print and export
// to a spreadsheet. Print and export take what the grid shows: its order, the amounts as
// sorting rewrote them and the widths as dragged.
//
// A report's columns open at least as wide as their widest text on screen and on paper,
// so a figure of any size stays whole in both: the printout draws at the grid's widths.
//
// The export never deletes an existing file: the workbook is written whole under the name
// or not at all, and a failure says why with the old file as it was.
#pragma once

#include "client/reports/branch_report_sort.h"
#include "client/session/server_connection.h"
#include "ui/form.h"

#include <QStringList>

#include <vector>

class QLabel;
class QPainter;
class QRect;

namespace ui {
class Button;
class ComboBox;
class DatePicker;
class StringGrid;
struct CellState;
}  // namespace ui

class TBranchReportForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TBranchReportForm(QWidget* owner = nullptr);

    // The main window's connection, set by the opener.
    ServerConnection* connection = nullptr;
    // The main window's branch names, in branchOids order. The combo offers those the
    // logged-in employee may see (all, or the employee's own branch alone) and the first
    // of them is chosen.
    void setMainBranches(const QStringList& names);

    int reportMode = noBranchReport;
    int leftColumns = 0;

    ui::DatePicker* fromDate;
    ui::DatePicker* toDate;
    ui::ComboBox* branch;
    ui::Button* fBuySellButton;
    ui::Button* profitReport;
    ui::Button* exportButton;
    ui::Button* printButton;
    ui::Button* closeButton;
    QLabel* hint;
    ui::StringGrid* grid;

    ui::Action* exportAction;
    ui::Action* printAction;
    ui::Action* closeAction;
    ui::Action* helpAction;

    void fBuySellButtonClick() { runReport(buySellSummary); }
    void profitReportClick() { runReport(buySellDetail); }
    void printActionExecute();
    void exportActionExecute();
    void closeActionExecute();
    void helpActionExecute();

  private:
    void buildControls();
    void buildActions();
    void runReport(int mode);
    void showColumns(int mode);
    void fitColumns();
    bool gridDrawCell(QPainter& painter, const QRect& rect, int col, int row, ui::CellState state);
    QString exportFileName();
    bool writeWorkbook(const QString& fileName);

    BranchReportSort sort;
    // The main window's branch (index into branchOids) of each item of `branch`.
    std::vector<int> offeredBranches;
};

// The main window's F8: the report over `branches` (the main window's branch combo).
void openBranchReport(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches);
