// TPrintPreviewForm ("列印报表"): the one preview, print and export window of the client.
// A printing window creates it, draws into its pages (a title block and a string grid for a
// list, or its own controls for a dialog), then shows it modally or prints at once.
#pragma once

#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/preview.h"
#include "ui/printgrid.h"

#include <QString>

class QLabel;
class QStatusBar;

namespace ui {
class StringGrid;
}

namespace desk {

// What every printout takes from the logged-in client: the company name (the first title
// line) and the report printer chosen at login (an index into the system's printer list).
struct ReportSettings {
    QString companyName;
    int reportPrinterIndex = -1;
};

// Grids wider than 701 units print on turned (landscape) paper.
bool landscapeForGrid(const ui::StringGrid& grid);

class TPrintPreviewForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TPrintPreviewForm(QWidget* owner = nullptr);

    ui::PrintPreview* GmPreview1;
    ui::GridPrinter GmGridPrint1;
    ui::Button* uFirst;
    ui::Button* uPrevious;
    ui::Button* uNext;
    ui::Button* uLast;
    ui::Button* zoomIn;
    ui::Button* zoomOut;
    ui::Button* printCurrentButton;
    ui::ComboBox* printer;
    ui::Edit* fromPage;
    ui::Edit* toPage;
    ui::Button* printButton;
    ui::Button* exportButton;
    ui::Button* Button1;
    QStatusBar* StatusBar1;
    ui::Action* printAction;   // Ctrl+P: the pages from fromPage to toPage

    // The grid printed last (the export writes it); it must outlive this window.
    const ui::StringGrid* printedGrid = nullptr;
    // Printed grid columns up to this one are left-aligned, later ones right-aligned.
    int leftAlignedColumns = -1;
    // The bottom of the last printed grid's last row, for printing below it.
    int gridBottom = 0;

    void setLandscape(bool on);
    // Line 1 always; lines 2 and 3 when they are not blank; then the two rules.
    void printTitle(const QString& line1, const QString& line2, const QString& line3);
    // The grid's data from (x, y); leftAligned -1 makes every column left-aligned.
    void printGrid(int x, int y, const ui::StringGrid& grid, int leftAligned);
    // Every shown child control of `container`, moved by (x, y).
    void printControls(QWidget* container, int x, int y);
    void printControl(QWidget* control, int x, int y);
    // Prints every page on the chosen printer without showing the window.
    void print();

    // The status bar's panel 0 (page count) or 1 (current page).
    QString statusText(int panel) const;

    void uFirstClick();
    void uPreviousClick();
    void uNextClick();
    void uLastClick();
    void zoomInClick();
    void zoomOutClick();
    void printButtonClick();
    void printCurrentButtonClick();
    void exportButtonClick();

  protected:
    void formShow() override;

  private:
    void buildControls();
    void fillPrinters();
    void showPage(int page);
    bool fromPageKeyPress(QKeyEvent& event);
    void printPages(int first, int last);
    void GmGridPrint1DrawCell(ui::PrintDocument& document, const QRectF& box, int col, int row);
    void GmGridPrint1GridNewPage(int page);
    void printMemo(QWidget* memo, const QString& text, int x, int y);

    ui::PrintDocument& document() { return GmPreview1->document(); }

    QLabel* panels[2];
};

// The printout of a list window: report printer, landscape for a wide grid, title lines
// company, caller's caption and `line3`, the grid at (50, 130) or (50, 150) under a third
// line, shown modally.
void printGridReport(QWidget* caller, const ReportSettings& settings, const ui::StringGrid& grid,
                     int leftAlignedColumns, const QString& line3 = QString());
// The printout of a dialog: its controls moved by (x, y) on the report printer, shown
// modally or printed at once.
void printControlsReport(QWidget* caller, const ReportSettings& settings, QWidget* container,
                         int x, int y, bool showPreview);
// The same under a list's title lines (the company, the caller's caption), shown modally.
void printTitledControlsReport(QWidget* caller, const ReportSettings& settings,
                               QWidget* container, int x, int y);

}  // namespace desk
