// TCustomerForm ("客戶表格"): the dialog of one customer, as the customer list adds and
// edits it (and the exchange desk through the list). Its left half holds the customer's
// details; its right half, documentArea, the customer's document pictures.
//
// The dialog sends nothing for a new customer (connection unset); for a stored one it
// fetches the last editor's name, and its documents, when setCustomer shows the record.
#pragma once

#include "client/lists/edit_form.h"

#include <vector>

struct Customer;
class QKeyEvent;
class QLabel;

namespace ui {
class ComboBox;
class DatePicker;
class Edit;
class ImageView;
class Memo;
class Panel;
class StringGrid;
}  // namespace ui

class TCustomerForm : public TEditForm {
    Q_OBJECT
  public:
    explicit TCustomerForm(QWidget* owner = nullptr);

    // The customer shown; 0 for one not stored yet.
    int4 customerOid = 0;
    // The oid of each entry of the category combo, in its order.
    std::vector<int4> categoryOids;

    ui::ComboBox* category;
    ui::Edit* id;
    ui::Edit* name;
    ui::ComboBox* sex;
    ui::Edit* person;
    ui::Edit* telephone;
    ui::Edit* mobile;
    ui::Edit* fax;
    ui::Edit* address1;
    ui::Edit* address2;
    ui::Edit* address3;
    ui::Edit* address4;
    ui::Memo* remark;
    ui::DatePicker* lastUpdate;
    ui::Edit* employee;
    // The document pictures' place ("文件:"): their grid, preview and buttons.
    QWidget* documentArea;
    QLabel* documentLabel;
    // The customer's documents: column 0 the oid (width 1), then the date and the name.
    ui::StringGrid* grid;
    ui::Panel* photoPanel;
    // The selected document's picture, 300 by 200, stretched.
    ui::ImageView* photo;
    ui::Button* insertButton;
    ui::Button* deleteButton;

    ui::Action* printAction;
    ui::Button* printButton;

    // The combo's categories (names, with their oids).
    void setCategories(const QStringList& names, const std::vector<int4>& oids);
    // Selects the category `oid`; none when the combo does not hold it.
    void selectCategory(int4 oid);

    // Save's check, also the document button's: the remark's size, a category chosen;
    // then the number and the name trimmed in place. False after saying what is wrong.
    bool checkCustomer();
    // The controls into `record`; its texts stay valid until the next call. category is
    // the combo's oid (the caller has checked one is chosen), employee the logged-in one.
    void getCustomer(Customer& record);
    // The record into the controls, then the last editor's name and the documents.
    void setCustomer(const Customer& record);

    void writeRecord(Request& request) override;
    void readRecord(Reply& reply) override;

    bool idKeyPress(QKeyEvent& event);
    void printActionExecute();

    // The documents. Each change goes to the server at once: cancelling the dialog later
    // does not undo it.
    //
    // Shows the selected document's picture; none selected clears the preview, a picture
    // the server cannot give leaves it as it was.
    void gridClick();
    // A new document through the picture dialog; for a customer not stored yet, the
    // dialog first ends with 6 so that the list stores it and opens it again.
    void insertButtonClick();
    // The selected document's picture and name changed through the picture dialog (a click
    // on the preview, a double click in the grid); its "刪除圖案" removes the document.
    void photoClick();
    void deleteButtonClick();

  protected:
    bool checkSave() override { return checkCustomer(); }
    // Typing starts in the first field, the category, never on the save button.
    void formShow() override;
    // The last step of setCustomer: the customer's document list (customerOid is set).
    void loadDocuments();
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildDetails();
    void buildDocumentArea();
    void showEmployee(int4 employeeOid);
    // The selected document row, 0 when there is none.
    int documentRow() const;
    // Selects `row` (when above 0) and shows it as a click would, with one request.
    void showDocument(int row);
    // The removal of `row`'s document, asked about first when `ask`.
    void removeDocument(int row, bool ask);
    bool selectingDocument = false;
};
