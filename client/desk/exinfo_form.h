// TExInfoForm ("交易表格"): the customer identity sheet of a large exchange, drawn like the
// paper form it replaces (a frame and ruled lines with the texts on them). The desk shows
// it before it saves such an exchange and sends its record after the exchange; the
// exchange view reprints the record of a stored exchange with it.
#pragma once

#include "records/arena.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"

#include <QString>

#include <vector>

class QLabel;
struct ExInfo;

class TExInfoForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TExInfoForm(QWidget* owner = nullptr);

    // The save chosen: true for "儲存列印", false for "儲存不列印".
    bool printFlag = false;

    QLabel* Label1;   // the company name
    QLabel* Label4;   // the threshold line
    ui::Edit* exId;
    ui::Edit* transDate;
    ui::Edit* transTime;
    ui::Edit* buyIn;
    ui::Edit* sellOut;
    ui::Edit* fromAmount;
    ui::Edit* rate;
    ui::Edit* name;
    ui::Edit* idType;
    ui::Edit* id;
    ui::Edit* tel;
    ui::Edit* address;
    QWidget* cSavePanel;
    ui::Button* saveButton;
    ui::Button* XiButton2;
    ui::Button* XiButton1;
    ui::Button* XiButton8;
    ui::Button* printButton;

    ui::Action* saveAction;
    ui::Action* cancelAction;
    ui::Action* helpAction;
    ui::Action* printAction;
    ui::Action* saveNoPrintAction;

    // The five texts into the record, as typed (GBK; the sheet keeps them until the next
    // call). Throws FieldError naming the field for text GBK cannot hold or over the
    // server's cap.
    void getExInfo(ExInfo& record);
    void setExInfo(const ExInfo& record);

    void saveActionExecute();
    void saveNoPrintActionExecute();
    void cancelActionExecute();
    // Prints the sheet's controls on the report printer without a preview.
    void printActionExecute();
    void helpActionExecute();

  private:
    // A typed text of the sheet: its edit, its field of the record, its caption and the
    // server's cap of that field.
    struct SheetText {
        ui::Edit* edit;
        const char* ExInfo::*member;
        QString field;
        size_t cap;
    };
    std::vector<SheetText> sheetTexts() const;

    void buildForm();
    void buildButtons();
    ui::Edit* field(const QString& caption, int left, int top, int captionWidth, int width,
                    bool typed);
    void save(bool print);

    tivraBuffer texts;
};
