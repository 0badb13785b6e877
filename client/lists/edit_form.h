// TEditForm: the base of the modal dialogs in which the list windows (TListForm) add and
// change one record. A dialog of one table adds its controls, the texts it requires, and
// the two operations between its controls and the record on the wire:
//
//     class TBranchForm : public TEditForm {
//       public:
//         explicit TBranchForm(QWidget* owner)
//             : TEditForm("分行資料", "\\client_help\\branch.htm", owner) {
//             ... controls ...
//             requireText(name, "请输入名称");
//         }
//         void writeRecord(Request& request) override {
//             Branch branch;
//             getBranch(branch);         // texts through keepText, numbers through
//                                        // integerField and the like
//             writeBranch(branch, request);
//         }
//         void readRecord(Reply& reply) override { setBranch(*reply.record(readBranch)); }
//     };
//
// writeRecord runs on a Request of its own, not on the connection: a number that does not
// convert, a text that GBK cannot hold or one longer than the server stores (FieldError,
// naming the field) stops it before any byte reaches the connection, and the list window
// shows the dialog again as it was.
#pragma once

#include "client/session/server_connection.h"
#include "records/caps.h"
#include "records/arena.h"
#include "ui/actions.h"
#include "ui/form.h"

#include <QString>

#include <vector>

namespace ui {
class Edit;
}

class TEditForm : public ui::Form {
    Q_OBJECT
  public:
    TEditForm(const QString& caption, const QString& helpPage, QWidget* owner);

    // The opener's connection, for dialogs that fetch something themselves (a last
    // editor's name, the receipt layouts); none when the dialog sends nothing.
    ServerConnection* connection = nullptr;
    // The version of the record being changed, read by the set operation and sent back
    // by the get operation (0 for a new record).
    int1 version = 0;

    ui::Action* saveAction;
    ui::Action* cancelAction;
    ui::Action* helpAction;
    ui::Button* saveButton;
    ui::Button* cancelButton;

    // The dialog's record after the table name (and, for an update, the oid): the get
    // operation, then the record writer.
    virtual void writeRecord(Request& request) = 0;
    // The record of a get reply after its status: the record reader, then the set
    // operation.
    virtual void readRecord(Reply& reply) = 0;

    // F4: every required text filled (trimmed) and the dialog's own checks passed closes
    // the dialog with OK; otherwise it says what is missing and stays open.
    void saveActionExecute();
    void cancelActionExecute();
    void helpActionExecute();

  protected:
    // A text that must not be empty (after trimming) to save; checked in the order given.
    void requireText(ui::Edit* edit, const QString& missingText);
    // Checks after the required texts; false keeps the dialog open (after saying why).
    virtual bool checkSave() { return true; }

    // A copy of a control's text for a record's string field, valid until the next
    // resetTexts. `field` is the control's caption (without the colon), `cap` the
    // server's cap of the record's field (records/caps.h): text that GBK cannot hold or
    // that is over the cap throws FieldError naming the field.
    const char* keepText(const QString& field, const QString& text, size_t cap);
    // Every get operation starts here, so that the texts of an earlier one are reused.
    void resetTexts() { buffer.reset(); }

    // Places the save and cancel buttons side by side from (left, top).
    void placeButtons(int left, int top);

  private:
    struct RequiredText {
        ui::Edit* edit;
        QString missingText;
    };
    std::vector<RequiredText> required;
    QString help;
    tivraBuffer buffer;
};
