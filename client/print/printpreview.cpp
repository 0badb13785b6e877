/*
 * Builds the preview, print and export window and the report calls that fill and show it. The
 * constructor sets the page margins, footer and zoom and hooks the grid printer's callbacks.
 * Callers then draw a title, a grid or controls into the document before showing or printing, as
 * the three report functions at the end do. printGrid records the grid and the left-aligned column
 * count; the cell callback and the export read both back. Paging, zoom and print buttons act on
 * the preview's current page and page count, which formShow sets up first.
 */
#include "client/print/printpreview.h"

#include "client/print/gridexport.h"
#include "records/field_error.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/guard.h"
#include "ui/platform.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPrinter>
#include <QStatusBar>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace desk {

namespace {

// A grid whose total width is above this prints landscape: 701 stays portrait, 702 turns.
constexpr int widestPortraitGrid = 701;
constexpr int initialZoom = 80;
constexpr double marginMm = 5;
constexpr double laterPagesTopMm = 15;
constexpr double gridCutOffMm = 5;
constexpr int narrowestPrintedFirstColumn = 5;
constexpr double cellInset = 2;

const QString exportFilter = QStringLiteral("Comma 分隔档案 (*.csv);;Excel File (*.xlsx *.xls)");

// A page number typed into the field `field`.
int pageNumber(const char* field, const QString& text) {
    // Surrounding blanks are trimmed and base 10 is read, so " 12 " gives 12. An empty or
    // non-numeric text throws FieldError naming the field; zero and negatives pass and are checked
    // by the caller.
    bool ok = false;
    int n = text.trimmed().toInt(&ok, 10);
    if (!ok) throw FieldError(field, ("'" + text + "' 不是有效的整数.").toStdString());
    return n;
}

}  // namespace

bool landscapeForGrid(const ui::StringGrid& grid) { return grid.totalWidth() > widestPortraitGrid; }

TPrintPreviewForm::TPrintPreviewForm(QWidget* owner)
    : ui::Form(owner),
      GmPreview1(new ui::PrintPreview(this)),
      GmGridPrint1(GmPreview1->document()) {
    setObjectName("TPrintPreviewForm");
    setWindowTitle("列印报表");
    setWindowState(Qt::WindowMaximized);
    buildControls();

    // The first page keeps 5 mm margins all round; later pages get a 15 mm top margin from the
    // new-page callback.
    GmPreview1->clear();
    GmPreview1->setZoom(initialZoom);
    document().setMargins(QMarginsF(marginMm, marginMm, marginMm, marginMm));
    document().footer = "总 {NUMPAGES} 页   第 {PAGE} 页   列印日期: {DATE} {TIME}";
    document().footerColour = Qt::gray;
    document().pen = QPen(Qt::black, 1);

    // Millisecond margins are not involved: the 5 mm cut-off is turned into the document's units
    // once, here.
    GmGridPrint1.cutOff = ui::mmToUnits(gridCutOffMm);
    GmGridPrint1.onStart = [](ui::GridPrinter& grid) {
        // The hidden oid column does not print.
        if (!grid.widths.empty() && grid.widths[0] < narrowestPrintedFirstColumn) grid.widths[0] = 0;
    };
    // Every cell is drawn by GmGridPrint1DrawCell instead of the printer's default, reading text
    // from printedGrid.
    GmGridPrint1.onDrawCell = [this](ui::PrintDocument& document, const QRectF& box, int col,
                                     int row) { GmGridPrint1DrawCell(document, box, col, row); };
    GmGridPrint1.onNewPage = [this](int page) { GmGridPrint1GridNewPage(page); };

    fillPrinters();
}

void TPrintPreviewForm::buildControls() {
    // Each button calls its member function on this window when clicked, through the
    // member-function pointer.
    auto button = [this](const char* name, const QString& caption, void (TPrintPreviewForm::*click)()) {
        auto* b = new ui::Button(caption, this);
        b->setObjectName(name);
        b->onClick = [this, click] { (this->*click)(); };
        return b;
    };
    uFirst = button("uFirst", "最前", &TPrintPreviewForm::uFirstClick);
    uPrevious = button("uPrevious", "前页", &TPrintPreviewForm::uPreviousClick);
    uNext = button("uNext", "後页", &TPrintPreviewForm::uNextClick);
    uLast = button("uLast", "最後", &TPrintPreviewForm::uLastClick);
    uFirst->setToolTip("最前一页");
    uPrevious->setToolTip("前一页");
    uNext->setToolTip("後一页");
    uLast->setToolTip("最後一页");
    // The paging buttons stay disabled until formShow's first showPage sets them from the page
    // count.
    for (ui::Button* b : {uFirst, uPrevious, uNext, uLast}) b->setEnabled(false);
    zoomIn = button("zoomIn", "放大", &TPrintPreviewForm::zoomInClick);
    zoomOut = button("zoomOut", "缩小", &TPrintPreviewForm::zoomOutClick);
    printCurrentButton =
        button("printCurrentButton", "列印此页", &TPrintPreviewForm::printCurrentButtonClick);

    printer = new ui::ComboBox(this);
    printer->setObjectName("printer");
    // A long printer name does not widen the window.
    printer->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    printer->setMinimumContentsLength(16);
    fromPage = new ui::Edit(this);
    fromPage->setObjectName("fromPage");
    fromPage->setText("1");
    fromPage->setFixedWidth(50);
    // The handler's return value says whether the key was used; only Enter and Return are.
    fromPage->onKeyDown = [this](QKeyEvent& event) { return fromPageKeyPress(event); };
    toPage = new ui::Edit(this);
    toPage->setObjectName("toPage");
    toPage->setText("1");
    toPage->setFixedWidth(50);

    printButton = button("printButton", "列印", &TPrintPreviewForm::printButtonClick);
    exportButton = button("exportButton", "输出", &TPrintPreviewForm::exportButtonClick);
    Button1 = new ui::Button("关闭", this);
    Button1->setObjectName("Button1");
    // Closing sets the modal result to cancel, which ends showModal.
    Button1->onClick = [this] { setModalResult(ui::mrCancel); };
    // The pages print from the keyboard as well; Esc closes the window.
    printAction = actions()->addNamed("printAction", "列印", QKeyCombination(Qt::CTRL, Qt::Key_P),
                                      [this] { printButtonClick(); });

    // Two rows, so that the bar fits the counter PC's 1024 by 768 screen with every button
    // on it: paging and zoom above, the printer and what to do with the pages below.
    auto* pages = new QHBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{uFirst, uPrevious, uNext, uLast, zoomIn,
                                                      zoomOut, printCurrentButton}) {
        pages->addWidget(w);
    }
    pages->addStretch();
    auto* output = new QHBoxLayout;
    output->addWidget(new QLabel("列印机:", this));
    output->addWidget(printer);
    output->addWidget(new QLabel("列印页数由:", this));
    output->addWidget(fromPage);
    output->addWidget(new QLabel("至", this));
    output->addWidget(toPage);
    for (QWidget* w : std::initializer_list<QWidget*>{printButton, exportButton, Button1}) {
        output->addWidget(w);
    }
    output->addStretch();

    GmPreview1->setObjectName("GmPreview1");
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    // Panel 0 shows the page count and panel 1 the current page; statusText reads them.
    for (QLabel*& panel : panels) {
        panel = new QLabel(this);
        panel->setMinimumWidth(120);
        StatusBar1->addWidget(panel);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->addLayout(pages);
    layout->addLayout(output);
    // Stretch factor 1 gives the preview all the height the two button rows and status bar leave.
    layout->addWidget(GmPreview1, 1);
    layout->addWidget(StatusBar1);
}

void TPrintPreviewForm::fillPrinters() {
    // A machine without printers, or a printer system that fails, leaves the list empty.
    try {
        // The default printer is chosen if it is in the list, else the first one. Example: names A
        // and B with default C select index 0; no names leave index -1.
        QStringList names = ui::platform().printerNames();
        printer->addItems(names);
        int current = names.indexOf(ui::platform().defaultPrinterName());
        if (current < 0 && !names.isEmpty()) current = 0;
        printer->setItemIndex(current);
    } catch (...) {
        // Any exception from the platform empties the list instead of reaching the caller.
        printer->clear();
    }
}

QString TPrintPreviewForm::statusText(int panel) const {
    // Panel numbers other than 0 and 1 give a null string.
    return panel >= 0 && panel < 2 ? panels[panel]->text() : QString();
}

void TPrintPreviewForm::setLandscape(bool on) { document().setLandscape(on); }

void TPrintPreviewForm::printTitle(const QString& line1, const QString& line2,
                                   const QString& line3) {
    ui::PrintDocument& doc = document();
    const double width = doc.pageSize().width();
    // Each line is centred on the page width: a 200-wide text on an 800-wide page starts at 300.
    // The font is the print button's font at the given point size.
    auto centred = [&](const QString& text, double pointSize, double y) {
        doc.font = ui::paperFont(printButton->font(), pointSize);
        doc.drawText(QPointF((width - doc.textWidth(text)) / 2, y), text);
    };
    bool second = !ui::trimBlanks(line2).isEmpty();
    bool third = !ui::trimBlanks(line3).isEmpty();
    centred(line1, 18, 50);
    if (second) centred(line2, 14, 75);
    if (third) centred(line3, 12, 100);

    double rule = second && third ? 120 : second ? 100 : 80;
    QPen saved = doc.pen;
    doc.pen = QPen(Qt::black, 1);
    doc.drawLine(QPointF(50, rule), QPointF(width - 50, rule));
    doc.drawLine(QPointF(50, rule + 5), QPointF(width - 50, rule + 5));
    doc.pen = saved;
    GmPreview1->viewport()->update();
}

void TPrintPreviewForm::printGrid(int x, int y, const ui::StringGrid& grid, int leftAligned) {
    printedGrid = &grid;
    // -1 becomes the last column's index, so every column is left-aligned: a grid of 4 columns
    // gives 3.
    leftAlignedColumns = leftAligned == -1 ? grid.colCount() - 1 : leftAligned;
    GmGridPrint1.cellFont = ui::paperFont(grid.font());
    GmGridPrint1.fixedFont = GmGridPrint1.cellFont;
    GmGridPrint1.fixedRowPerPage = true;   // row 0 is the header of every grid
    // The bottom of the printed grid is kept so a caller can print below it.
    gridBottom = static_cast<int>(GmGridPrint1.print(grid, x, y));
    GmPreview1->viewport()->update();
}

void TPrintPreviewForm::GmGridPrint1DrawCell(ui::PrintDocument& doc, const QRectF& box, int col,
                                             int row) {
    // With no grid recorded the cell prints empty.
    QString text = printedGrid != nullptr ? printedGrid->cell(col, row) : QString();
    // The cells have no visible lines: only their texts print.
    if (col <= leftAlignedColumns) {
        doc.drawText(box.adjusted(cellInset, cellInset, -cellInset, 0), text,
                     Qt::AlignLeft | Qt::AlignTop, true);
    } else {
        doc.drawText(box.adjusted(cellInset, 0, -cellInset, 0), text,
                     Qt::AlignRight | Qt::AlignVCenter, true);
    }
}

void TPrintPreviewForm::GmGridPrint1GridNewPage(int) {
    QMarginsF margins = document().margins();
    // Only the top margin changes; the other three keep what the constructor set.
    margins.setTop(laterPagesTopMm);
    document().setMargins(margins);
}

void TPrintPreviewForm::formShow() {
    int pages = document().pageCount();
    panels[0]->setText("总 " + QString::number(pages) + " 页");
    // The range defaults to every page: from "1" to the count.
    toPage->setText(QString::number(pages));
    uFirstClick();
}

void TPrintPreviewForm::showPage(int page) {
    GmPreview1->setCurrentPage(page);
    // The buttons follow the page the preview reports after the change, not the number asked for.
    int current = GmPreview1->currentPage();
    bool notFirst = current != 1;
    bool notLast = current != document().pageCount();
    uFirst->setEnabled(notFirst);
    uPrevious->setEnabled(notFirst);
    uNext->setEnabled(notLast);
    uLast->setEnabled(notLast);
    panels[1]->setText("第 " + QString::number(current) + " 页");
}

void TPrintPreviewForm::uFirstClick() { showPage(1); }

void TPrintPreviewForm::uPreviousClick() { showPage(GmPreview1->currentPage() - 1); }

void TPrintPreviewForm::uNextClick() { showPage(GmPreview1->currentPage() + 1); }

void TPrintPreviewForm::uLastClick() { showPage(document().pageCount()); }

void TPrintPreviewForm::zoomInClick() {
    GmPreview1->setZoom(GmPreview1->zoom() + GmPreview1->zoomIncrement());
}

void TPrintPreviewForm::zoomOutClick() {
    // Zoom only goes down while it stays above zero: with an increment of 10, zoom 20 drops to 10,
    // and zoom 10 stays.
    if (GmPreview1->zoom() > GmPreview1->zoomIncrement()) {
        GmPreview1->setZoom(GmPreview1->zoom() - GmPreview1->zoomIncrement());
    }
}

bool TPrintPreviewForm::fromPageKeyPress(QKeyEvent& event) {
    // A text that is not a number does nothing; a number out of range gets a message; either way
    // the field keeps focus with its text selected for retyping.
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    bool number = false;
    int n = fromPage->text().trimmed().toInt(&number, 10);
    if (number) {
        if (n <= 0) {
            ui::messageBox("页数不能少过零.", this);
        } else if (n > document().pageCount()) {
            ui::messageBox("页数不能太过总页数.", this);
        } else {
            GmPreview1->setCurrentPage(n);
            panels[1]->setText("第 " + QString::number(n) + " 页");
        }
    }
    fromPage->setFocus();
    fromPage->selectAll();
    return true;
}

void TPrintPreviewForm::printPages(int first, int last) {
    int index = printer->itemIndex();
    // With no printer selected an empty name is passed to the platform.
    QString name = index >= 0 ? printer->itemText(index) : QString();
    std::unique_ptr<QPrinter> device = ui::platform().printer(name);
    QString why;
    // A failed print shows its reason in a message box; nothing is thrown.
    if (!document().print(*device, first, last, &why)) ui::messageBox(why, this);
}

void TPrintPreviewForm::printButtonClick() {
    // A text that is not a number throws FieldError out of here, the From field checked first, and
    // nothing prints.
    int from = pageNumber("列印页数由", fromPage->text());
    int to = pageNumber("列印页数至", toPage->text());
    int pages = document().pageCount();
    if (from <= 0 || to <= 0) {
        ui::messageBox("页数不能少过零.", this);
        return;
    }
    if (from > pages) {
        ui::messageBox("页数不能太过总页数.", this);
        return;
    }
    // The last page is cut to the page count: pages 2 to 9 of a 5-page document print 2 to 5.
    printPages(from, qMin(to, pages));
}

void TPrintPreviewForm::printCurrentButtonClick() {
    printPages(GmPreview1->currentPage(), GmPreview1->currentPage());
}

void TPrintPreviewForm::print() {
    // Every page: a printout made without the preview has no page range of its own.
    toPage->setText(QString::number(document().pageCount()));
    printButtonClick();
}

void TPrintPreviewForm::exportButtonClick() {
    // The export writes the grid printGrid recorded; a window showing only controls has none.
    if (printedGrid == nullptr) {
        ui::messageBox("无法使用这功能.", this);
        return;
    }
    QString file = ui::platform().saveFileName(this, "输出", QString(), exportFilter,
                                                ui::Platform::Overwrite::windowAsks);
    if (file.isEmpty()) return;
    // A name without a suffix becomes a CSV file: "list" is saved as "list.csv", while "list.txt"
    // is refused below.
    if (QFileInfo(file).suffix().isEmpty()) file += ".csv";
    // Told before anything else happens to an existing file of that name.
    if (exportFormatOf(file) == ExportFormat::None) {
        ui::messageBox("只能输出 .csv 或 .xls (.xlsx) 档案.", this);
        return;
    }
    if (QFileInfo::exists(file) && !ui::yesNoBox("档案存在, 取代它吗?", this)) return;

    QString why;
    bool written;
    {
        // The wait cursor lasts only while the file is written and is gone before any message box.
        ui::WaitCursor wait;
        written = exportGrid(*printedGrid, file, &why);
    }
    if (!written) {
        ui::messageBox("资料输出失败: " + why, this);
        return;
    }
    // The header row is not counted among the exported records.
    QString done = QString::number(printedGrid->rowCount() - 1) + " 个资料已成功输出到" + file +
                   ", 开启吗?";
    if (ui::yesNoBox(done, this)) ui::platform().openDocument(file);
}

void printGridReport(QWidget* caller, const ReportSettings& settings, const ui::StringGrid& grid,
                     int leftAlignedColumns, const QString& line3) {
    // The window lives on the stack, so the grid only has to outlive this call, and showModal
    // blocks until it closes.
    TPrintPreviewForm preview(caller);
    preview.printer->setItemIndex(settings.reportPrinterIndex);
    preview.setLandscape(landscapeForGrid(grid));
    preview.printTitle(settings.companyName, caller != nullptr ? caller->windowTitle() : QString(),
                       line3);
    preview.printGrid(50, ui::trimBlanks(line3).isEmpty() ? 130 : 150, grid, leftAlignedColumns);
    preview.showModal();
}

void printControlsReport(QWidget* caller, const ReportSettings& settings, QWidget* container,
                         int x, int y, bool showPreview) {
    TPrintPreviewForm preview(caller);
    preview.printer->setItemIndex(settings.reportPrinterIndex);
    preview.printControls(container, x, y);
    if (showPreview) {
        preview.showModal();
    } else {
        // Without the preview every page goes to the chosen printer, and the window is never
        // shown.
        preview.print();
    }
}

void printTitledControlsReport(QWidget* caller, const ReportSettings& settings,
                               QWidget* container, int x, int y) {
    TPrintPreviewForm preview(caller);
    preview.printer->setItemIndex(settings.reportPrinterIndex);
    preview.printTitle(settings.companyName, caller != nullptr ? caller->windowTitle() : QString(),
                       QString());
    preview.printControls(container, x, y);
    preview.showModal();
}

}  // namespace desk
