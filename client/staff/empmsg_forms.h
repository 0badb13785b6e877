// The employee messages: TEmpMsgListForm ("信息列表"), the messages of a date range page by
// page with the employees logged in beside them, and TEmpMsgForm ("員工信息"), which
// composes a message, edits one's own, or shows another's with a reply button. The main
// window's poll reloads the open list (MessageList) whenever new messages arrive, also
// while one of its dialogs or questions is up: every action therefore takes the row's oid
// and texts before it shows anything, and finds its row again by oid afterwards.
#pragma once

#include "client/lists/list_form.h"
#include "client/staff/empmsg_requests.h"
#include "client/staff/message_list.h"

#include <QString>

class QKeyEvent;

namespace ui {
class CheckBox;
class DatePicker;
class Edit;
class Memo;
class StringGrid;
}  // namespace ui

class TEmpMsgForm : public TEditForm {
    Q_OBJECT
  public:
    explicit TEmpMsgForm(QWidget* owner = nullptr);

    ui::Edit* from;
    ui::Edit* to;
    ui::Button* searchButton;
    ui::DatePicker* transDate;
    ui::Edit* transTime;
    ui::Memo* message;
    ui::Action* printAction;
    ui::Button* printButton;
    ui::Button* replyButton;

    // The addressee; 0 for every employee.
    int4 recipient = 0;

    // The dialog into `record` (the text kept in the dialog's buffer, GbkError when GBK
    // cannot hold it); the sender is the caller's.
    void getEmpMsg(EmpMsg& record);
    void setEmpMsg(const EmpMsg& record);

    // The viewed message becomes the start of a reply to its sender `senderName`
    // (`sender` its oid): the date now, the sender's name as addressee, three header
    // lines on top of the text, and save in place of reply.
    void startReply(int4 sender, const QString& senderName);

    void replyButtonClick();
    void searchButtonClick();
    void printActionExecute();

    // The logged-in employee's message: written with it as the sender.
    void writeRecord(Request& request) override;
    void readRecord(Reply& reply) override;

  protected:
    void formShow() override;
    bool checkSave() override;

  private:
    void buildControls();
};

class TEmpMsgListForm : public TListForm, public MessageList {
    Q_OBJECT
  public:
    explicit TEmpMsgListForm(QWidget* owner = nullptr);

    ui::DatePicker* fromDate;
    ui::DatePicker* toDate;
    ui::Edit* message;
    ui::CheckBox* ownMsg;
    ui::Button* searchButton;
    ui::StringGrid* online;

    // The poll's reload; keeps the page.
    void loadEmpMsgList() override { loadList(); }

    void insertActionExecute() override;
    // View ("檢視"): one's own message to edit, another's to read and answer.
    void updateActionExecute() override;
    void deleteActionExecute() override;
    // Enter in the text filter: this page with the filter, then the filter emptied.
    bool idKeyPress(QKeyEvent& event);
    void onlineDblClick();

    // The data row that shows message `oid`, 0 when none does (any more).
    int rowOfMessage(int4 oid) const;

  protected:
    void listArguments(Request& request) override;
    void readCells(Reply& reply, QStringList& cells) override;
    void readAfterRows(Reply& reply) override;
    void inserted(TEditForm& dialog, int4 oid) override;
    QString deleteQuestion(int row) const override;
    QString deleteRefusal(int row) const override;

  private:
    static ListDesign listDesign();
    void buildFilters();
    void buildOnline();
    // The insert loop of a composed (or reply) dialog; the new message on top of the grid.
    void sendNew(TEmpMsgForm& dialog);
    std::unique_ptr<TEmpMsgForm> newMessage();
    void editOwn(TEmpMsgForm& dialog, int4 oid);
};

// The list over `owner`; `opened` runs once it exists, before it shows.
void openMessageList(QWidget* owner, ServerConnection* connection,
                     const std::function<void(MessageList*)>& opened);
