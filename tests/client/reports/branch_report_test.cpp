// The branch reports window: its requests and replies against the scripted fake server,
// print titles and paper, the export over an existing file, dragged widths, and against
// the real KestoServer an employee who holds only the report right running both reports
// for its own branch.
#include "client/print/gridexport.h"
#include "client/print/printpreview.h"
#include "client/reports/branch_report_form.h"
#include "client/reports/branch_report_requests.h"
#include "client/session/session.h"
#include "records/format.h"

#include "support/admin_fixture.h"
#include "support/main_window.h"
#include "support/real_server.h"
#include "support/xlsxread.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/print.h"
#include "ui/support/modal.h"
#include "ui/support/pdftext.h"
#include "ui/support/print.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>

#include <gtest/gtest.h>

#include <functional>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_admin;
using testing_desk::RealServer;
using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {

constexpr int4 central = 11;
constexpr int4 north = 12;

int32_t stampOf(int day, int hour, int minute, int second) {
    return dateTimeToStamp({2024, 3, day, hour, minute, second});
}

std::string reportReply(const std::vector<QStringList>& rows) {
    BufferWireWriter w;
    for (const QStringList& row : rows) {
        for (const QString& text : row) w.str(toGbk(text.toStdString()).c_str());
    }
    w.str("");
    return w.out;
}

std::string reportPayload(const char* name, int4 branch, int32_t from, int32_t to) {
    return gbk(name) + int32Bytes(branch) + int32Bytes(from) + int32Bytes(to);
}

const std::vector<QStringList> detailRows = {
    {"501", "05/03/2024", "110500001", "美元 USD", "港幣 HKD", "7.75", "1,000.00", "7,750.00", "50.00"},
    {"502", "05/03/2024", "110500002", "港幣 HKD", "美元 USD", "0.091234", "10,000.00", "912.30", "123.50"},
    {"503", "05/03/2024", "110500004", "美元 USD", "港幣 HKD", "7.75", "1,234.567", "9,567.90", "-2.00"},
};
const std::vector<QStringList> summaryRows = {
    {"7", "港幣 HKD", "10,000.00", "1", "17,317.90", "2", "123.50", "48.00"},
    {"8", "美元 USD", "2,234.567", "2", "912.30", "1", "48.00", "123.50"},
};

QStringList columnTexts(const ui::StringGrid& grid, int col) {
    QStringList texts;
    for (int r = 1; r < grid.rowCount(); r++) texts << grid.cell(col, r);
    return texts;
}

// The window over a fake server, with the main window's two branches.
struct ReportCounter : Counter {
    ReportCounter() {
        branchOids = {central, north};
        companyName = "KESTO LTD";
        reportPrinterIndex = 1;
        form.connection = &connection;
        form.setMainBranches({"中環", "旺角"});
        form.show();
    }
    ~ReportCounter() {
        form.hide();
        resetClientGlobals();
    }
    void run(int mode, const std::vector<QStringList>& rows) {
        server.answer(cmdReport, mode == buySellDetail ? reportBuySell : reportBuySellSum,
                      testing_desk::Answer::reply(reportReply(rows)));
        if (mode == buySellDetail) {
            form.profitReport->click();
        } else {
            form.fBuySellButton->click();
        }
    }
    QStringList column(int col) const { return columnTexts(*form.grid, col); }
    TBranchReportForm form;
};

QStringList headers(const ui::StringGrid& grid) { return grid.rowTexts(0); }

QStringList textsOn(desk::TPrintPreviewForm& preview) {
    QStringList texts;
    for (const ui::PrintOp& op : preview.GmPreview1->document().page(0).ops) {
        if (op.kind == ui::PrintOp::Kind::Text) texts << op.text;
    }
    return texts;
}

const ui::PrintOp* textOp(desk::TPrintPreviewForm& preview, const QString& text) {
    for (const ui::PrintOp& op : preview.GmPreview1->document().page(0).ops) {
        if (op.kind == ui::PrintOp::Kind::Text && op.text == text) return &op;
    }
    return nullptr;
}

// Prints from the window and runs `look` on the preview, which is then closed.
void inPrintPreview(TBranchReportForm& form, const std::function<void(desk::TPrintPreviewForm&)>& look) {
    bool seen = false;
    ModalScript script(20000);
    script.then([&](QWidget& dialog) {
        auto* preview = qobject_cast<desk::TPrintPreviewForm*>(&dialog);
        ASSERT_NE(preview, nullptr);
        seen = true;
        look(*preview);
        preview->Button1->click();
    });
    form.printButton->click();
    EXPECT_TRUE(seen);
}

// Every text of every column but the oid's fits its column: on screen 1 pixel in from the
// edge it is aligned to, on paper 2 units in from both edges.
void expectEveryTextFits(const ui::StringGrid& grid) {
    const QFontMetricsF screen(grid.font(), &grid);
    const QFontMetricsF paper(ui::paperFont(grid.font()));
    for (int col = 1; col < grid.colCount(); col++) {
        for (int row = 0; row < grid.rowCount(); row++) {
            const QString text = grid.cell(col, row);
            EXPECT_LE(screen.horizontalAdvance(text) + 1, grid.colWidth(col))
                << "on screen: " << text.toStdString() << " in column " << col;
            EXPECT_LE(paper.horizontalAdvance(text) + 4, grid.colWidth(col))
                << "on paper: " << text.toStdString() << " in column " << col;
        }
    }
}

// Prints what the window shows and reads the paper back: every figure of `figures` is on
// it whole, as one word inside the box its cell was given, and the cell boxes of a row do
// not overlap.
void expectFiguresWholeOnPaper(TBranchReportForm& form, testing_desk::DeskPlatform& platform,
                               const QStringList& figures) {
    std::vector<ui::PrintOp> cells;
    inPrintPreview(form, [&](desk::TPrintPreviewForm& preview) {
        for (const ui::PrintOp& op : preview.GmPreview1->document().page(0).ops) {
            if (op.kind != ui::PrintOp::Kind::Text || !figures.contains(op.text)) continue;
            EXPECT_TRUE(op.clip);
            EXPECT_LE(QFontMetricsF(op.font).horizontalAdvance(op.text), op.box.width()) << op.text.toStdString();
            cells.push_back(op);
        }
        preview.printButtonClick();
    });
    ASSERT_FALSE(platform.documents().empty());
    if (!testing_ui::havePdfText()) return;
    const std::vector<testing_ui::PdfWord> words = testing_ui::pdfWords(platform.documents().back().path);
    constexpr double pointsPerUnit = 72.0 / 96.0;
    for (const QString& figure : figures) {
        SCOPED_TRACE(figure.toStdString());
        bool printed = false;
        for (const testing_ui::PdfWord& word : words) {
            if (word.text != figure) continue;
            printed = true;
            bool inItsCell = false;
            for (const ui::PrintOp& cell : cells) {
                if (cell.text != figure) continue;
                inItsCell = inItsCell || (word.box.left() >= cell.box.left() * pointsPerUnit - 0.5 &&
                                          word.box.right() <= cell.box.right() * pointsPerUnit + 0.5 &&
                                          word.box.center().y() >= cell.box.top() * pointsPerUnit &&
                                          word.box.center().y() <= cell.box.bottom() * pointsPerUnit);
            }
            EXPECT_TRUE(inItsCell) << "printed at " << word.box.left() << ".." << word.box.right();
        }
        EXPECT_TRUE(printed);
    }
}

}  // namespace

TEST(BranchReportWindow, RunsEachReportForTheChosenBranchAndPeriod) {
    ReportCounter pc;
    TBranchReportForm& form = pc.form;
    EXPECT_EQ(form.windowTitle(), "分店報表");
    EXPECT_EQ(form.branch->itemIndex(), 0);
    EXPECT_FALSE(form.hint->isVisible());
    EXPECT_EQ(form.fromDate->stamp(), stampOf(5, 0, 0, 0));
    EXPECT_EQ(form.toDate->stamp(), stampOf(5, 23, 59, 59));
    // Another day picked keeps the end of the day.
    form.toDate->setDate(QDate(2024, 3, 7));
    form.branch->setItemIndex(1);

    pc.run(buySellDetail, detailRows);
    ASSERT_EQ(pc.sent(), 1u);
    EXPECT_EQ(pc.last().command, cmdReport);
    EXPECT_EQ(pc.last().payload,
              reportPayload("B_BUY_SELL", north, stampOf(5, 0, 0, 0), stampOf(7, 23, 59, 59)));
    EXPECT_EQ(form.windowTitle(), "外币买卖详表");
    EXPECT_EQ(form.reportMode, buySellDetail);
    EXPECT_EQ(form.leftColumns, 4);
    EXPECT_EQ(headers(*form.grid), (QStringList{"ID", "日期", "编号", "由外币", "对换外币", "对换率",
                                                "由金额", "对换金额", "毛利"}));
    EXPECT_EQ(form.grid->totalWidth(), 701);
    ASSERT_EQ(form.grid->rowCount(), 4);
    EXPECT_EQ(form.grid->rowTexts(2), detailRows[1]);
    EXPECT_TRUE(form.hint->isVisible());
    EXPECT_EQ(form.hint->text(), "由金额: 12,234.6   对换金额: 18,230.2   总毛利:171.5");

    // The summary's profit columns both carry every exchange: the bought profit alone
    // counts each once.
    pc.run(buySellSummary, summaryRows);
    EXPECT_EQ(pc.last().payload,
              reportPayload("B_BUY_SELL_SUM", north, stampOf(5, 0, 0, 0), stampOf(7, 23, 59, 59)));
    EXPECT_EQ(form.windowTitle(), "外币买卖总表");
    EXPECT_EQ(form.leftColumns, 1);
    EXPECT_EQ(headers(*form.grid), (QStringList{"ID", "外币名称", "买入金额", "买入次数", "卖出金额",
                                                "卖出次数", "买入利润", "卖出利润"}));
    EXPECT_EQ(form.grid->totalWidth(), 721);
    EXPECT_EQ(form.grid->rowCount(), 3);
    EXPECT_EQ(form.hint->text(), "由金额: 12,234.6   对换金额: 18,230.2   总毛利:171.5");

    pc.run(buySellDetail, {});
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_EQ(form.hint->text(), "由金额: 0   对换金额: 0   总毛利:0");
    EXPECT_TRUE(pc.platform.messages.isEmpty()) << pc.platform.messages.join("/").toStdString();
}

// The server answers an employee of one branch for that branch alone: the window offers
// that branch and opens on it. An employee of no branch has every branch, the first chosen;
// one whose branch this client does not list has none, and a report says so.
TEST(BranchReportWindow, OffersAnEmployeeOfOneBranchThatBranchAlone) {
    struct Case {
        const char* what;
        int4 home;
        QStringList offered;
        int4 asked;   // 0: nothing is sent
    };
    for (const Case& c : {Case{"of no branch", 0, {"中環", "旺角"}, central},
                          Case{"of the second branch", north, {"旺角"}, north},
                          Case{"of the first branch", central, {"中環"}, central},
                          Case{"of a branch not listed", 99, {}, 0}}) {
        SCOPED_TRACE(c.what);
        ReportCounter pc;
        TBranchReportForm& form = pc.form;
        currentEmployee->branch = dbReference<Branch>((oid_t)c.home);
        form.setMainBranches({"中環", "旺角"});
        QStringList offered;
        for (int i = 0; i < form.branch->count(); i++) offered << form.branch->itemText(i);
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(form.branch->itemIndex(), c.offered.isEmpty() ? -1 : 0);

        pc.run(buySellDetail, detailRows);
        if (c.asked == 0) {
            EXPECT_EQ(pc.sent(), 0u);
            EXPECT_EQ(pc.platform.messages, QStringList{"没有选择分行."});
            continue;
        }
        ASSERT_EQ(pc.sent(), 1u);
        EXPECT_EQ(pc.last().payload, reportPayload("B_BUY_SELL", c.asked, stampOf(5, 0, 0, 0), stampOf(5, 23, 59, 59)));
        EXPECT_EQ(form.grid->rowCount(), 4);
        EXPECT_TRUE(pc.platform.messages.isEmpty()) << pc.platform.messages.join("/").toStdString();
    }
}

TEST(BranchReportWindow, NoBranchOrALostReplyShowsNoRows) {
    ReportCounter pc;
    TBranchReportForm& form = pc.form;
    pc.run(buySellDetail, detailRows);

    // A combo without a branch stops before anything is sent or changed.
    form.branch->setItemIndex(-1);
    form.fBuySellButton->click();
    EXPECT_EQ(pc.platform.messages, QStringList{"没有选择分行."});
    EXPECT_EQ(pc.sent(), 1u);
    EXPECT_EQ(form.reportMode, buySellDetail);
    EXPECT_EQ(form.grid->rowCount(), 4);

    // A reply cut inside a row is no report either.
    pc.platform.messages.clear();
    form.branch->setItemIndex(0);
    std::string cut = reportReply({detailRows[0]});
    pc.server.answer(cmdReport, reportBuySell, testing_desk::Answer::reply(cut.substr(0, 20)));
    form.profitReport->click();
    EXPECT_EQ(pc.platform.messages, QStringList{listMalformedText});
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_FALSE(form.hint->isVisible());

    // The connection's stand-in for a lost reply is never read as a row.
    pc.platform.messages.clear();
    pc.run(buySellDetail, detailRows);
    pc.server.answer(cmdReport, reportBuySellSum, testing_desk::Answer::hangUp());
    form.fBuySellButton->click();
    EXPECT_EQ(pc.platform.messages, QStringList{"断线了, 请从新连线."});
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_EQ(headers(*form.grid)[1], "外币名称");
    EXPECT_FALSE(form.hint->isVisible());
}

TEST(BranchReportWindow, PrintsTitlesForTheReportAndTurnsThePaperForWideGrids) {
    struct Case {
        const char* what;
        int mode;   // noBranchReport: printed before any report
        QDate to;
        bool sortByAmount;
        QStringList titles;
        bool landscape;
        QStringList printed;
    };
    const QDate sameDay(2024, 3, 5), nextDay(2024, 3, 6);
    const std::vector<Case> cases = {
        {"before any report", noBranchReport, sameDay, false, {}, false, {}},
        {"summary, one day", buySellSummary, sameDay, false,
         {"KESTO LTD", "外币买卖总表", "由 05/03/2024 至 05/03/2024"}, true, {"2,234.567"}},
        {"summary, two days", buySellSummary, nextDay, false,
         {"KESTO LTD", "外币买卖总表", "由 05/03/2024 至 06/03/2024"}, true, {}},
        {"detail, one day", buySellDetail, sameDay, false,
         {"KESTO LTD", "外币买卖详表", "日期: 05/03/2024"}, false, {"1,234.567", "0.091234"}},
        {"detail, two days", buySellDetail, nextDay, false,
         {"KESTO LTD", "外币买卖详表", "日期由 05/03/2024 至 06/03/2024"}, false, {}},
        {"detail sorted by its amount", buySellDetail, sameDay, true,
         {"KESTO LTD", "外币买卖详表", "日期: 05/03/2024"}, false,
         {"1,000", "1,234.57", "10,000", "0.091234"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportCounter pc;
        TBranchReportForm& form = pc.form;
        form.toDate->setDate(c.to);
        if (c.mode != noBranchReport) pc.run(c.mode, c.mode == buySellDetail ? detailRows : summaryRows);
        if (c.sortByAmount) Q_EMIT form.grid->horizontalHeader()->sectionClicked(6);
        inPrintPreview(form, [&](desk::TPrintPreviewForm& preview) {
            EXPECT_EQ(preview.printer->itemIndex(), 1);
            EXPECT_EQ(preview.GmPreview1->document().isLandscape(), c.landscape);
            EXPECT_EQ(preview.leftAlignedColumns, form.leftColumns);
            QStringList texts = textsOn(preview);
            EXPECT_EQ(texts.mid(0, c.titles.size()), c.titles);
            EXPECT_FALSE(texts.contains("KESTO LTD") && c.titles.isEmpty());
            for (const QString& figure : c.printed) EXPECT_TRUE(texts.contains(figure)) << figure.toStdString();
            if (c.mode != noBranchReport) {
                const ui::PrintOp* header = textOp(preview, form.grid->cell(1, 0));
                ASSERT_NE(header, nullptr);
                EXPECT_NEAR(header->box.top(), 150, 2.01);
                EXPECT_FALSE(texts.contains("ID")) << "the oid column stays out";
            }
        });
    }
}

// Figures of a million and more: each column is as wide as what it holds, so that no figure
// runs into its neighbour on screen or loses a digit on paper, in either report, and still
// after a sort has rewritten the amounts.
TEST(BranchReportWindow, EveryFigureIsWholeOnScreenAndOnPaper) {
    const std::vector<QStringList> detail = {
        {"601", "05/03/2024", "110500001", "美元 USD", "港幣 HKD", "11.428571", "100,000.00", "1,142,857.10",
         "-12,345,678.90"},
        {"602", "05/03/2024", "110500002", "港幣 HKD", "美元 USD", "0.1273", "98,765,432.10", "12,572,839.50",
         "123,456.78"},
    };
    const std::vector<QStringList> summary = {
        {"7", "港幣 HKD", "123,456,789.00", "123456", "1,142,857.10", "2", "-1,234,567.89", "48.00"},
    };
    struct Case {
        int mode;
        const std::vector<QStringList>& rows;
        int sortBy;   // 0: unsorted
        QStringList figures;
    };
    for (const Case& c : {Case{buySellDetail, detail, 0, {"1,142,857.10", "-12,345,678.90", "98,765,432.10"}},
                          Case{buySellDetail, detail, 8, {"-12,345,678.90", "123,456.78"}},
                          Case{buySellSummary, summary, 0, {"123,456,789.00", "1,142,857.10", "-1,234,567.89"}}}) {
        SCOPED_TRACE(testing::Message() << "report " << c.mode << ", sorted by " << c.sortBy);
        ReportCounter pc;
        TBranchReportForm& form = pc.form;
        pc.run(c.mode, c.rows);
        if (c.sortBy != 0) Q_EMIT form.grid->horizontalHeader()->sectionClicked(c.sortBy);
        ASSERT_EQ(form.grid->rowCount(), static_cast<int>(c.rows.size()) + 1);
        expectEveryTextFits(*form.grid);
        EXPECT_EQ(form.grid->colWidth(0), 1) << "the oid column stays shut";
        expectFiguresWholeOnPaper(form, pc.platform, c.figures);
    }

    // A later report of small figures goes back to the report's own widths.
    ReportCounter pc;
    pc.run(buySellDetail, detail);
    pc.run(buySellDetail, detailRows);
    EXPECT_EQ(pc.form.grid->totalWidth(), 701);
}

// A dragged width is the grid's width: print turns the paper for it, and the preview's
// export leaves out what stays narrow. The oid column (width 1) never opens.
TEST(BranchReportWindow, DraggedWidthsAreWhatPrintAndExportRead) {
    ReportCounter pc;
    TBranchReportForm& form = pc.form;
    pc.run(buySellDetail, detailRows);
    QHeaderView* header = form.grid->horizontalHeader();
    header->resizeSection(0, 80);
    EXPECT_EQ(form.grid->colWidth(0), 1);
    header->resizeSection(1, 100);
    EXPECT_EQ(form.grid->colWidth(1), 100);
    EXPECT_EQ(form.grid->totalWidth(), 721);

    inPrintPreview(form, [&](desk::TPrintPreviewForm& preview) {
        EXPECT_TRUE(preview.GmPreview1->document().isLandscape());
        const ui::PrintOp* date = textOp(preview, "日期");
        const ui::PrintOp* number = textOp(preview, "编号");
        ASSERT_TRUE(date != nullptr && number != nullptr);
        EXPECT_NEAR(number->box.left() - date->box.left(), 100, 2.01);
        EXPECT_EQ(preview.printedGrid, form.grid);
        EXPECT_FALSE(desk::isExportedColumn(*form.grid, 0));
    });
}

TEST(BranchReportWindow, ExportWritesTheGridWholeOrLeavesTheOldFileAsItWas) {
    ReportCounter pc;
    TBranchReportForm& form = pc.form;
    QTemporaryDir dir;
    const QString target = dir.filePath("report.xls");

    form.exportButton->click();
    EXPECT_EQ(pc.platform.messages, QStringList{"没有资料."});
    EXPECT_TRUE(pc.platform.filters.isEmpty()) << "no dialog without data rows";

    // Onto an existing file, answered No: left alone.
    pc.run(buySellDetail, detailRows);
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old bytes");
    old.close();
    pc.platform.saveName = dir.filePath("report");
    pc.platform.answers = {false};
    form.exportButton->click();
    EXPECT_EQ(pc.platform.filters, QStringList{"Excel File (*.xls)"});
    EXPECT_EQ(pc.platform.questions, QStringList{"档案存在, 取代它吗?"});
    EXPECT_EQ(testing_desk::fileBytes(target), "old bytes");

    // Yes: the workbook, grid column 1 in sheet column A and the header in row 1.
    pc.platform.questions.clear();
    pc.platform.answers = {true, true};
    form.exportButton->click();
    EXPECT_EQ(pc.platform.questions,
              (QStringList{"档案存在, 取代它吗?", "3资料已成功输出到" + target + ", 开启吗?"}));
    EXPECT_EQ(pc.platform.documentsOpened, QStringList{target});
    auto cells = testing_desk::sheetCells(testing_desk::fileBytes(target));
    EXPECT_EQ(cells["A1"].value, "日期");
    EXPECT_EQ(cells["H1"].value, "毛利");
    EXPECT_EQ(cells["B3"].value, "110500002");
    EXPECT_EQ(cells["E3"].value, "0.091234");
    EXPECT_EQ(cells["F4"].value, "1234.567");
    EXPECT_EQ(cells["H4"].value, "-2");
    EXPECT_EQ(cells.count("I1"), 0u) << "the oid column is not exported";

    // A shorter report over it replaces the whole workbook: no row of the old one stays.
    pc.run(buySellDetail, {detailRows[0]});
    pc.platform.questions.clear();
    pc.platform.answers = {true, false};
    form.exportButton->click();
    EXPECT_EQ(pc.platform.questions.size(), 2);
    cells = testing_desk::sheetCells(testing_desk::fileBytes(target));
    EXPECT_EQ(cells["B2"].value, "110500001");
    EXPECT_EQ(cells.count("B3"), 0u);

    // A folder that cannot be written: the old file's bytes stay, the user is told why, and
    // no success is claimed.
    const QByteArray before = testing_desk::fileBytes(target);
    pc.platform.questions.clear();
    pc.platform.messages.clear();
    pc.platform.answers = {true, true};
    ASSERT_EQ(chmod(dir.path().toLocal8Bit().constData(), 0555), 0);
    // root writes anywhere; a file system identity without that privilege does not.
    const bool root = geteuid() == 0;
    if (root) setfsuid(65534);
    if (root && setfsuid(uid_t(-1)) != 65534) {
        // A user namespace that maps no other user keeps the identity root's.
        setfsuid(0);
        chmod(dir.path().toLocal8Bit().constData(), 0700);
        GTEST_SKIP() << "no file system identity but root's here";
    }
    form.exportButton->click();
    if (root) setfsuid(0);
    chmod(dir.path().toLocal8Bit().constData(), 0700);
    EXPECT_EQ(pc.platform.questions, QStringList{"档案存在, 取代它吗?"});
    ASSERT_EQ(pc.platform.messages.size(), 1);
    EXPECT_TRUE(pc.platform.messages[0].startsWith("输出失败: " + target + ": "))
        << pc.platform.messages[0].toStdString();
    EXPECT_EQ(testing_desk::fileBytes(target), before);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(pc.platform.documentsOpened.size(), 1);
}

// F8 on the main window opens the window with the main window's branches, the first one
// chosen whatever the main window shows; F1 opens its help page and Esc closes it.
TEST(BranchReportWindow, OpensFromTheMainWindowWithItsBranches) {
    testing_desk::Desk desk;
    desk.logIn(testing_desk::employeeRecord("T", "T", allRights),
               {{central, "01", "Central"}, {north, "02", "North"}});
    desk.form->branch->setItemIndex(1);
    QDir(QString::fromStdString(desk.folder.path().string())).mkdir("client_help");
    desk.folder.write("client_help/report.htm", "<html></html>");
    setDeskWindows(nullptr);
    bool opened = false;
    ModalScript script;
    script.then([&](QWidget& dialog) {
        auto* form = qobject_cast<TBranchReportForm*>(&dialog);
        ASSERT_NE(form, nullptr);
        opened = true;
        EXPECT_EQ(form->windowTitle(), "分店報表");
        EXPECT_EQ(form->branch->count(), 2);
        EXPECT_EQ(form->branch->currentText(), "Central");
        pressKey(dialog, Qt::Key_F1);
        pressKey(dialog, Qt::Key_Escape);
    });
    testing_ui::pressKeyOn(*desk.form, Qt::Key_F8);
    setDeskWindows(&desk.windows);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(script.finished());
    ASSERT_EQ(desk.platform.documentsOpened.size(), 1);
    EXPECT_TRUE(desk.platform.documentsOpened[0].endsWith("client_help/report.htm"));
    EXPECT_TRUE(desk.platform.messages.isEmpty()) << desk.platform.messages.join("/").toStdString();
}

namespace {

constexpr const char* reporterId = "REPORTER";
constexpr const char* reporterPassword = "RP";

Exchange exchangeOf(const testing_desk::SeededRecords& s, int32_t stamp, int4 number, bool boughtUsd,
                    real4 from, real4 to, double profit, bool cancelled = false) {
    Exchange e;
    e.transDate = dbDateTime(stamp);
    e.from = boughtUsd ? s.usd : s.hkd;
    e.to = boughtUsd ? s.hkd : s.usd;
    e.fromAmount = from;
    e.toAmount = to;
    e.employee = s.teller;
    e.branch = s.branch;
    e.id = number;
    e.profit = profit;
    e.cancel = cancelled;
    return e;
}

// An employee who may log in and see the reports of `branch` and nothing else.
void storeReporter(const char* id, const char* password, dbReference<Branch> branch) {
    Employee reporter;
    reporter.id = id;
    reporter.name = id;
    reporter.password = password;
    reporter.permission = (1 << rightLogin) | (1 << rightBranchReport);
    reporter.branch = branch;
    testing_desk::storedWithOid(reporter);
}

// Two days of exchanges at the branch, the third of the first day cancelled, and the
// branch's reporter.
void storeExchangesAndReporter(const testing_desk::SeededRecords& s) {
    appDatabase.insert(exchangeOf(s, stampOf(5, 10, 0, 0), 110500001, true, 1000, 7750, 50));
    appDatabase.insert(exchangeOf(s, stampOf(5, 11, 0, 0), 110500002, false, 10000, 912.34f, 123.45));
    appDatabase.insert(exchangeOf(s, stampOf(5, 12, 0, 0), 110500003, true, 200, 1550, 10, true));
    appDatabase.insert(exchangeOf(s, stampOf(6, 9, 0, 0), 110500004, true, 500, 3875.5f, 25.25));
    storeReporter(reporterId, reporterPassword, s.branch);
}

// Logs `id` in as the main window does: the employee record in currentEmployee, the
// server's branches in branchOids; returns their names.
QStringList logInAtCounter(ServerConnection& connection, const RealServer& server, const char* id,
                           const char* password) {
    LoginResult login = logIn(connection, server.address(), 0, id, password);
    EXPECT_EQ(login.outcome, LoginResult::accepted) << server.log();
    EXPECT_TRUE(fetchEmployee(connection, login.employeeOid, currentEmployee));
    QStringList names;
    for (const BranchRow& row : fetchBranchList(connection)) {
        branchOids.push_back(row.oid);
        names << row.name;
    }
    return names;
}

}  // namespace

TEST(BranchReportProcess, AnEmployeeWithOnlyTheReportRightRunsBothReportsOfItsBranch) {
    testing_desk::ClientFolder folder;
    testing_desk::DeskPlatform platform;
    resetClientGlobals();
    RealServer server(storeExchangesAndReporter);
    ServerConnection connection;
    const QStringList names = logInAtCounter(connection, server, reporterId, reporterPassword);
    ASSERT_EQ(names, QStringList{"中環"});
    companyName = "KESTO LTD";

    TBranchReportForm form;
    form.connection = &connection;
    form.setMainBranches(names);
    form.show();
    auto column = [&](int col) { return columnTexts(*form.grid, col); };

    // One day: the two exchanges that stand, and sums equal to their rows.
    form.profitReport->click();
    ASSERT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString() << server.log();
    ASSERT_EQ(form.grid->rowCount(), 3);
    EXPECT_EQ(form.grid->rowTexts(1).mid(1),
              (QStringList{QString::fromStdString(dateText(stampOf(5, 10, 0, 0))), "110500001",
                           "美元 USD", "港幣 HKD", "7.75", "1,000.00", "7,750.00", "50.00"}));
    EXPECT_EQ(column(2), (QStringList{"110500001", "110500002"}));
    EXPECT_EQ(column(5), (QStringList{"7.75", "0.091234"}));
    double sums[3] = {0, 0, 0};
    for (int r = 1; r < form.grid->rowCount(); r++) {
        for (int i = 0; i < 3; i++) sums[i] += parseAmount(form.grid->cell(6 + i, r).toStdString());
    }
    EXPECT_EQ(form.hint->text(), branchReportHint({sums[0], sums[1], sums[2]}));
    EXPECT_EQ(form.hint->text(), "由金额: 11,000.0   对换金额: 8,662.3   总毛利:173.5");

    // Sorted by rate, the rates stay the server's; sorted by amount, the amounts are shown
    // as amounts.
    Q_EMIT form.grid->horizontalHeader()->sectionClicked(5);
    EXPECT_EQ(column(5), (QStringList{"0.091234", "7.75"}));
    Q_EMIT form.grid->horizontalHeader()->sectionClicked(6);
    EXPECT_EQ(column(6), (QStringList{"1,000", "10,000"}));
    EXPECT_EQ(column(2), (QStringList{"110500001", "110500002"}));

    // The summary counts each profit once.
    form.fBuySellButton->click();
    ASSERT_EQ(form.grid->rowCount(), 3);
    EXPECT_EQ(column(1), (QStringList{"港幣 HKD", "美元 USD"}));
    EXPECT_EQ(form.hint->text(), "由金额: 11,000.0   对换金额: 8,662.3   总毛利:173.5");

    // Two days, printed; a day without exchanges gives the header row and three 0s.
    form.toDate->setDate(QDate(2024, 3, 6));
    form.profitReport->click();
    EXPECT_EQ(column(2), (QStringList{"110500001", "110500002", "110500004"}));
    inPrintPreview(form, [](desk::TPrintPreviewForm& preview) { preview.printButtonClick(); });
    ASSERT_EQ(platform.documents().size(), 1u);
    if (testing_ui::havePdfText()) {
        QStringList pages = testing_ui::pdfPageTexts(platform.documents().back().path);
        ASSERT_EQ(pages.size(), 1);
        for (const char* text : {"KESTO LTD", "外币买卖详表", "日期由 05/03/2024 至 06/03/2024",
                                 "110500004", "0.091234", "3,875.50"}) {
            EXPECT_TRUE(pages[0].contains(text)) << text << "\n" << pages[0].toStdString();
        }
        EXPECT_FALSE(pages[0].contains("110500003")) << "cancelled";
    }

    form.fromDate->setDate(QDate(2024, 3, 7));
    form.toDate->setDate(QDate(2024, 3, 7));
    form.fBuySellButton->click();
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_EQ(form.hint->text(), "由金额: 0   对换金额: 0   总毛利:0");
    // A period that ends before it starts is an empty report too.
    form.fromDate->setDate(QDate(2024, 3, 6));
    form.toDate->setDate(QDate(2024, 3, 5));
    form.profitReport->click();
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();

    form.hide();
    connection.send(logoutRequest());
    resetClientGlobals();
}

namespace {

constexpr const char* managerId = "MANAGER";
constexpr const char* managerPassword = "MP";
constexpr int4 mongKokFirst = 120500001;

// A second branch, 旺角, listed after the server's own; three of its exchanges made in one
// second, stored in number order, with amounts of a million and more; and its manager, who
// may log in and see the reports of 旺角 and nothing else.
void storeSecondBranchAndManager(const testing_desk::SeededRecords& s) {
    const std::string name = toGbk("旺角");
    Branch branch;
    branch.name = name.c_str();
    branch.id = "02";
    branch.exId = mongKokFirst;
    testing_desk::SeededRecords mongKok = s;
    mongKok.branch = testing_desk::storedWithOid(branch);
    const int32_t second = stampOf(8, 15, 30, 0);
    appDatabase.insert(exchangeOf(mongKok, second, mongKokFirst, true, 150000, 1162500, 1250));
    appDatabase.insert(exchangeOf(mongKok, second, mongKokFirst + 1, false, 1177500, 150000, 1500));
    appDatabase.insert(exchangeOf(mongKok, second, mongKokFirst + 2, true, 1000000, 7750000, 12345678));
    storeReporter(managerId, managerPassword, mongKok.branch);
}

}  // namespace

TEST(BranchReportProcess, AManagerOfOneBranchGetsItsExchangesOfOneSecondInNumberOrder) {
    testing_desk::ClientFolder folder;
    testing_desk::DeskPlatform platform;
    resetClientGlobals();
    RealServer server(storeSecondBranchAndManager);
    ServerConnection connection;
    const QStringList names = logInAtCounter(connection, server, managerId, managerPassword);
    ASSERT_EQ(names, (QStringList{"中環", "旺角"}));
    companyName = "KESTO LTD";

    TBranchReportForm form;
    form.connection = &connection;
    form.setMainBranches(names);
    form.show();
    EXPECT_EQ(form.branch->count(), 1);
    EXPECT_EQ(form.branch->currentText(), "旺角");
    form.fromDate->setDate(QDate(2024, 3, 8));
    form.toDate->setDate(QDate(2024, 3, 8));
    auto column = [&](int col) { return columnTexts(*form.grid, col); };

    form.profitReport->click();
    ASSERT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString() << server.log();
    EXPECT_EQ(column(2), (QStringList{"120500001", "120500002", "120500003"}));
    EXPECT_EQ(column(6), (QStringList{"150,000.00", "1,177,500.00", "1,000,000.00"}));
    EXPECT_EQ(column(7), (QStringList{"1,162,500.00", "150,000.00", "7,750,000.00"}));
    EXPECT_EQ(column(8), (QStringList{"1,250.00", "1,500.00", "12,345,678.00"}));
    expectEveryTextFits(*form.grid);
    expectFiguresWholeOnPaper(form, platform, {"1,177,500.00", "7,750,000.00", "12,345,678.00"});

    form.fBuySellButton->click();
    EXPECT_EQ(column(1), (QStringList{"港幣 HKD", "美元 USD"}));
    expectEveryTextFits(*form.grid);

    form.hide();
    connection.send(logoutRequest());
    resetClientGlobals();
}
