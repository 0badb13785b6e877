// TExchangeForm ("外幣找換"): the teller's exchange desk. The branch buys one currency from
// a customer (the bought currency, "from", chosen in fromGrid) and pays out another (the
// sold currency, "to", chosen in toGrid). The desk shows the branch's currencies with their
// stock, fetches the rates of the two chosen currencies, proposes the rate, computes the
// amounts both ways, the stocks after the exchange and the expected profit, takes the
// customer, and saves, prints and cancels exchanges.
//
// Desk mode: openExchangeDesk (the main window's F2) fills and shows it. View mode: the
// exchange list shows one stored exchange in it, read only:
//
//     TExchangeForm form(customers, owner);
//     form.connection = connection;
//     form.viewExchange(*exchange, {oid, branchNames, rateText, fromText, toText});
//     form.showModal();
//
// Every figure comes from the texts the desk shows (ExchangeFigures). Requests go out on
// the main window's connection, each built whole before it is sent.
#pragma once

#include "client/desk/customer_windows.h"
#include "client/desk/exchange_desk_state.h"
#include "client/desk/exchange_figures.h"
#include "engine/stdtp.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/grid.h"

#include <QString>
#include <QStringList>

#include <functional>

class QGroupBox;
class QLabel;
class ServerConnection;
class TExInfoForm;
class TFPosSetupForm;
struct Exchange;

namespace ui {
class ComboBox;
}

class TExchangeForm : public ui::Form {
    Q_OBJECT
  public:
    // `customers`: the customer list and dialog the desk's customer buttons open; they
    // outlive the desk.
    explicit TExchangeForm(CustomerWindows& customers, QWidget* owner = nullptr);
    ~TExchangeForm() override;

    CustomerWindows& customers;
    // Set by the opener.
    ServerConnection* connection = nullptr;
    TFPosSetupForm* receiptForm = nullptr;   // the desk's receipt printer; none in view mode

    // The opener sets the branch's rules; the rest is the desk's own.
    ExchangeDeskState state;

    // Currencies.
    ui::StringGrid* fromGrid;
    ui::StringGrid* toGrid;
    QGroupBox* inBox;
    ui::Edit* buy;
    ui::Edit* soldPrice;
    ui::Edit* fromBalance;
    ui::Edit* fromEndBalance;
    QGroupBox* outBox;
    ui::Edit* sell;
    ui::Edit* sellCost;
    ui::Edit* toBalance;
    ui::Edit* toEndBalance;
    ui::Edit* buyIn;
    ui::Edit* sellOut;
    // Figures.
    QLabel* Label28;
    ui::Edit* profit;
    ui::CheckBox* change;
    ui::Edit* rate;
    ui::Edit* rate2;
    ui::Edit* fromAmount;
    ui::Edit* toAmount;
    // The exchange.
    ui::ComboBox* branch;
    ui::DatePicker* transDate;
    ui::Edit* id;
    ui::Edit* employee;
    ui::Edit* cancelId;
    // Customer.
    QGroupBox* customerBox;
    ui::Edit* customerId;
    ui::Edit* name;
    ui::Edit* person;
    ui::Edit* mobile;
    ui::Edit* address;
    ui::Button* searchButton;
    ui::Button* insertButton;
    ui::Button* showButton;
    // Bottom panel.
    QLabel* hint;
    ui::Button* helpButton;
    ui::Button* saveRecordButton;
    ui::Button* customerButton;
    ui::Button* printButton;
    ui::Button* saveButton;
    ui::Button* saveNoPrintButton;
    ui::Button* cancelButton;
    // The exchanges saved without printing for the current customer.
    QGroupBox* GroupBox2;
    ui::StringGrid* grid;

    ui::Action* fromAction;
    ui::Action* toAction;
    ui::Action* saveAction;
    ui::Action* rateAction;
    ui::Action* buyAction;
    ui::Action* sellAction;
    ui::Action* saveRecordAction;
    ui::Action* cancelAction;
    ui::Action* helpAction;
    ui::Action* printAction;
    ui::Action* changeAction;

    // What the exchange list shows of a stored exchange besides its record: the server's
    // texts of the rate and amounts replace the record's.
    struct ListedExchange {
        int4 oid = 0;
        QStringList branches;   // the list's branches up to the exchange's own, which shows
        QString rate, fromAmount, toAmount;
    };

    bool isViewMode() const { return state.mode == DeskMode::view; }
    // Turns the desk into the read-only view of `exchange` (its buttons, record, branch,
    // texts and currencies); shown modally next.
    void viewExchange(const Exchange& exchange, const ListedExchange& listed);

    // Desk mode: the branch's currencies, then the first exchange proposed.
    void loadCurrencies();
    void startExchange();
    void recalculate();
    void findCustomer(const QString& text);
    void getExchange(Exchange& exchange);

    // Handlers.
    void FormShow();
    void fromGridSelectCell(int row);
    void toGridSelectCell(int row);
    void fromGridDblClick();
    void toGridDblClick();
    bool fromGridKeyDown(ui::StringGrid& grid, QKeyEvent& event);
    void fromGridKeyUp(QKeyEvent& event);
    bool rateKeyPress(QKeyEvent& event);
    bool toAmountKeyPress(QKeyEvent& event);
    bool rate2KeyPress(QKeyEvent& event);
    void changeClick();
    void fromActionExecute();
    void toActionExecute();
    void rateActionExecute();
    void buyActionExecute();
    void sellActionExecute();
    void changeActionExecute();
    void cancelActionExecute();
    void helpActionExecute();
    void searchButtonClick();
    bool customerIdKeyPress(QKeyEvent& event);
    void insertButtonClick();
    void showButtonClick();
    bool toForeignKeyPress(QKeyEvent& event);

    // Saving, printing and cancelling. `printing` is the save and print (F4, saveButton);
    // without it the exchange is saved without receipts.
    void saveActionExecute(bool printing);
    void saveNoPrintButtonClick();
    void saveRecordActionExecute();
    void printButtonClick();
    bool cancelIdKeyPress(QKeyEvent& event);
    void customerButtonClick();

  protected:
    void formShow() override { FormShow(); }
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void enterViewMode();
    void setExchange(const Exchange& exchange);
    void selectCurrency(int row, bool isFrom);
    void setCustomer(int4 oid);

    void buildControls();
    void buildCurrencyControls();
    void buildFigureControls();
    void buildExchangeControls();
    void buildCustomerControls();
    void buildBottomPanel();
    void buildActions();
    void setFocusOrder();

    // Runs a step of ExchangeFigures over the shown texts and shows what it wrote, also
    // when it fails half way.
    void figures(const std::function<void(ExchangeFigures&)>& step);
    ExchangeTexts shownTexts() const;
    void showTexts(const ExchangeTexts& texts);
    // The grid's row chosen by the program: no selection handler runs.
    void selectRow(ui::StringGrid* grid, int row);
    int4 currencyOidAt(int row) const;
    int4 branchOid() const;
    bool fromGridDrawCell(QPainter& painter, const QRect& rect, int col, int row,
                          ui::CellState state);
    // Ctrl+digits in a currency grid: the typed number picks the bought currency.
    void quickPick();
    void focusNextControl();
    void focusAndSelect(ui::Edit* edit);

    // The pieces of the save and of the printing.
    bool checkExchange(double& bought, double& sold);
    void prepareSheet(TExInfoForm& sheet);
    bool needsSheet(double bought, double sold) const;
    void printReceipt();
    void refreshForNextExchange();
    void sheetNotStored(TExInfoForm& sheet, int4 number);
    void keepSheetOnPaper(TExInfoForm& sheet);
    void cancelByNumber(int4 number);

    bool settingRows = false;
    int shownFromRow = 0;   // the rows the selection handlers last acted on
    int shownToRow = 0;
};

// The main window's exchange action: the branch's settings and receipt layout, the desk
// filled for the branch chosen in `branches`, shown modally; `customers` are the customer
// windows it uses.
void openExchangeDesk(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches,
                      CustomerWindows& customers);
