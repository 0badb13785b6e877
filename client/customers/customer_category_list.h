// The customer categories: TCustomerCategoryListForm ("客戶類別列表"), opened from the
// customer list's "客戶類別設定", and its dialog TCustomerCategoryForm ("客戶類別資料").
// A new category goes without a code: the server gives it the next one. The code of a
// stored category may be changed.
#pragma once

#include "client/lists/list_form.h"

struct CustomerCategory;

namespace ui {
class Edit;
}

class TCustomerCategoryForm : public TEditForm {
    Q_OBJECT
  public:
    explicit TCustomerCategoryForm(QWidget* owner = nullptr);

    ui::Edit* name;
    ui::Edit* id;
    // The oid of the category shown (0 for a new one); it travels back unchanged.
    int4 categoryOid = 0;

    // The edits into `record` (texts kept by the dialog until the next call).
    void getCategory(CustomerCategory& record);
    void setCategory(const CustomerCategory& record);

    void writeRecord(Request& request) override;
    void readRecord(Reply& reply) override;

  protected:
    // Typing starts in the name, never on the save button.
    void formShow() override;
};

class TCustomerCategoryListForm : public TListForm {
    Q_OBJECT
  public:
    explicit TCustomerCategoryListForm(QWidget* owner = nullptr);

    // The opener loads the list before it shows the window.
    void loadCategoryList() { loadList(); }

  protected:
    void formShow() override {}
    std::unique_ptr<TEditForm> createEditForm(int4 oid) override;
    void updated(TEditForm& dialog, int row) override;
    QString deleteQuestion(int row) const override;
    QString deleteRefusal(int row) const override;

  private:
    static ListDesign listDesign();
};
