// TListForm: the base of the client's list windows (employees, branches, categories,
// currencies, customers, messages, exchanges, adjustments). It holds the grid with its
// hidden oid column, loads it with the list request, pages the long lists, and runs the
// insert, update and delete loops with their edit dialog (TEditForm), the print through
// the print preview, the double click and help.
//
// A window declares what is its own in a ListDesign and a few overrides:
//
//     TBranchListForm::TBranchListForm(QWidget* owner) : TListForm(design(), owner) {}
//     ListDesign TBranchListForm::design() {
//         ListDesign s;
//         s.caption = "分店列表";
//         s.table = "Branch";                       // counted reply, no arguments
//         s.columns = {{"编号", 100}, {"名称", 300}};
//         s.helpPage = "\\client_help\\branch.htm";
//         s.printKey = Qt::Key_F10;
//         s.leftAligned = 2;
//         s.drawCells = true;
//         return s;
//     }
//     std::unique_ptr<TEditForm> createEditForm(int4 oid) override { ... a TBranchForm ... }
//     QString deleteQuestion(int row) const override { return "删除资料 '" + ... }
//     QString deleteRefusal(int row) const override { return "无法删除 '" + ... }
//
// and, where it has them: listArguments (its filters and condition, with typed texts
// through searchText and searchNumber of list_condition.h), readCells (rows
// that hold more than strings), inserted / updated / deleted (what changes in the grid
// instead of a reload), mayDelete and deleteArguments (a cancel in place of a delete).
//
// Modes: the action panel shown is management mode; an opener that hides it
// (actionPanel->hide()) has a picker, in which insert, update and delete do nothing and a
// double click (or Enter) on a data row closes the window with OK; the opener then reads
// the oid from column 0 of the selected row.
//
// Every request is built whole in a Request and only then put on the connection, and
// its reply is read before anything else runs: no dialog or event loop sits between the
// two, and a value that does not convert stops the request before its first byte.
#pragma once

#include "client/lists/edit_form.h"
#include "client/lists/list_pager.h"
#include "client/lists/list_reply.h"
#include "client/session/server_connection.h"
#include "ui/actions.h"
#include "ui/form.h"

#include <QKeyCombination>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QPainter;
class QRect;

namespace ui {
class DatePicker;
class Panel;
class StringGrid;
}  // namespace ui

struct ListColumn {
    QString header;
    int width;
};

struct ListDesign {
    QString caption;
    std::string table;
    ListShape shape = ListShape::counted;
    // The columns after column 0 ("ID", width 1, the oid).
    std::vector<ListColumn> columns;
    // Under the start directory, with backslashes ("\client_help\branch.htm").
    QString helpPage;

    QString updateCaption = "更改 F3";   // "檢視 F3" where update only shows the record
    QString deleteCaption = "刪除 F4";   // "注消 F4" where delete cancels
    // F10 or F11 for a window that prints; none (Qt::Key_unknown): no print action.
    QKeyCombination printKey = Qt::Key_unknown;
    // The last left-aligned column in print and drawing (-1: all of them); later
    // columns (amounts and numbers) are right-aligned.
    int leftAligned = -1;
    // The window draws its cells (header fill, selection in white on the highlight).
    bool drawCells = false;
    // Several rows may be selected at once.
    bool multiSelect = false;
    // After a load the first data row is selected; otherwise no row is.
    bool selectFirstRow = true;

    QString noSelectionText = "没有选择资料.";
    QString insertRefusedText = "编号已存在.";
    QString updateRefusedText = "不能更改.";
    QString versionText = "版本错误, 这资料已被其他用户更改了.";
    // A refused update shows the dialog again; otherwise the update ends.
    bool updateAgainAfterRefusal = true;
    // The window shows its records and changes none: no insert button (its key does
    // nothing), and the update action (updateCaption) shows the chosen row through
    // viewRecord instead of an edit dialog.
    bool viewOnly = false;
};

class TListForm : public ui::Form {
    Q_OBJECT
  public:
    TListForm(ListDesign design, QWidget* owner);
    ~TListForm() override;

    // The main window's connection, set by the opener right after creating the window.
    ServerConnection* connection = nullptr;

    ui::Panel* actionPanel;
    // Filters go here (the window's own controls); pagerPanel holds the paging controls of
    // a paged window and is hidden in the others.
    QWidget* filterPanel;
    QWidget* pagerPanel;
    ui::StringGrid* grid;

    ui::Action* insertAction;
    ui::Action* updateAction;
    ui::Action* deleteAction;
    ui::Action* printAction;   // null when the window does not print
    ui::Action* closeAction;
    ui::Action* helpAction;
    ui::Button* insertButton;
    ui::Button* updateButton;
    ui::Button* deleteButton;
    ui::Button* printButton;   // null when the window does not print
    ui::Button* helpButton;
    ui::Button* closeButton;

    // Paged windows.
    ListPager pager;
    QLabel* totalRecord;
    QLabel* displayRecord;
    ui::Button* previousButton;
    ui::Button* nextButton;

    bool managing() const;
    const ListDesign& design() const { return listDesign; }

    // Sends the list request and shows its rows; false when the list could not be read
    // (the grid is then empty and the user told why). Filters that do not convert throw
    // from listArguments before anything is sent, leaving the grid as it was.
    bool loadList();
    // A new search: the first page, then load.
    void searchButtonClick();
    void previousButtonClick();
    void nextButtonClick();

    virtual void insertActionExecute();
    virtual void updateActionExecute();
    virtual void deleteActionExecute();
    virtual void printActionExecute();
    void closeActionExecute();
    void helpActionExecute();
    void gridDblClick();

    // The first selected data row, 0 when none is selected.
    int selectedRow() const;
    // The same, after telling the user (noSelectionText) when none is.
    int chosenRow();
    // The oid in column 0 of a data row; ConversionError when it is no number.
    int4 rowOid(int row) const;

  protected:
    void formShow() override;

    // The list request's arguments after the table name (a paged window's firstRecord is
    // appended after them). Throw ConversionError (or GbkError) for a filter that does not
    // convert: nothing is sent.
    virtual void listArguments(Request& request);
    // The items of one row after its oid; by default one string per further column.
    virtual void readCells(Reply& reply, QStringList& cells);
    // The items after the rows of a list that was read whole (the message list's
    // logged-in employees).
    virtual void readAfterRows(Reply& reply);

    // The dialog of the record `oid` (0 for a new one), its combos filled from this
    // window's; none when the window adds and changes nothing.
    virtual std::unique_ptr<TEditForm> createEditForm(int4 oid);
    // The update action of a view-only window: shows the data row `row`; nothing by default.
    virtual void viewRecord(int row);
    // After a successful insert (the new oid) and update; both reload by default.
    virtual void inserted(TEditForm& dialog, int4 oid);
    virtual void updated(TEditForm& dialog, int row);
    // What a refused update of the data row `row` says (updateRefusedText by default; a
    // window that can tell the cause adds it).
    virtual QString updateRefusal(TEditForm& dialog, int row) const;

    // The question before a delete and the refusal after it, both naming the row.
    virtual QString deleteQuestion(int row) const = 0;
    virtual QString deleteRefusal(int row) const = 0;
    // False: the row is left alone without a question (a cancelled row is not cancelled
    // again).
    virtual bool mayDelete(int row) const;
    // Arguments after the oid (the employee who cancels).
    virtual void deleteArguments(Request& request, int row);
    // After a successful delete; reloads by default.
    virtual void deleted(int row);

    // Shows the dialog until it is cancelled or its record is stored in `table`; the new
    // oid, or -2 (replyFailed) when nothing was stored. A refusal says `refusedText` and
    // shows the dialog again as the user left it.
    int4 insertLoop(TEditForm& dialog, const std::string& table, const QString& refusedText);
    // Gets the record `oid`, shows it in a new dialog and sends the changes; `row` is the
    // grid row that updated() is given.
    void editRecord(int4 oid, int row);

    // The dialog's record into a request; a value that does not convert is shown and the
    // request dropped whole (false).
    static bool writeDialog(TEditForm& dialog, Request& request);

    // The preview of the list with `line3` as the third title line.
    void printList(const QString& line3 = QString());

    // Sends a request and returns its reply; without a connection the call fails as a
    // send would.
    Reply call(const Request& request);
    QHBoxLayout* actionLayout() const { return actionRow; }
    QHBoxLayout* filterLayout() const { return filterRow; }
    // Adds "日期由" and "至" with their pickers (named fromDate and toDate) to the filter
    // row; the window sets their dates.
    void addDateRange(ui::DatePicker*& from, ui::DatePicker*& to);

  private:
    void buildGrid();
    void buildActions();
    void buildPanels();
    void showRows(const ListRows& list);
    void showPager();
    bool drawCell(QPainter& painter, const QRect& rect, int col, int row, bool selected);
    bool gridKeyDown(QKeyEvent& event);

    ListDesign listDesign;
    QHBoxLayout* actionRow;
    QHBoxLayout* filterRow;
};

// A list whose delete cancels: the question and the refusal name the row by the text of
// `nameColumn`, a row whose `cancelledColumn` already says "是" is left alone, the server
// is told who cancels, and the row is marked "是" in place instead of the list being
// loaded again.
class TCancellingListForm : public TListForm {
  public:
    TCancellingListForm(ListDesign design, QWidget* owner, int nameColumn, int cancelledColumn);

  protected:
    QString deleteQuestion(int row) const override;
    QString deleteRefusal(int row) const override;
    bool mayDelete(int row) const override;
    void deleteArguments(Request& request, int row) override;
    void deleted(int row) override;

  private:
    int nameColumn;
    int cancelledColumn;
};
