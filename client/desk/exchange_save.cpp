// Saving, printing and cancelling an exchange at the desk, and the reprint of a stored
// exchange's identity sheet.
//
// A save checks everything and builds both requests before the first byte goes out. Once
// the server has posted the exchange, nothing the desk does afterwards (receipts) may keep
// the identity sheet from being sent or the desk from being made ready for the next one.
#include "client/desk/exchange_form.h"

#include "client/session/client_globals.h"
#include "client/desk/exchange_requests.h"
#include "client/desk/exinfo_form.h"
#include "client/receipt/fpossetup_form.h"
#include "client/session/field_values.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/text.h"

#include <QKeyEvent>
#include <QLabel>

#include <cfloat>
#include <cmath>

namespace {

const QString sameCurrencyText = QStringLiteral("賣出和賣入不能一樣貨幣.");
const QString noBranchText = QStringLiteral("未选择分行.");
const QString badAmountText = QStringLiteral("金额错误.");
const QString rateTooHighText = QStringLiteral("对换率太高.");
const QString shortStockText = QStringLiteral("卖出外币金额不足.");
const QString notAddedText = QStringLiteral("无法加入.");
const QString replyLostText =
    QStringLiteral("连线中断, 不能确定交易是否已经储存. 请先在 [找換記錄] 查看这交易, 然后才重新输入.");
const QString sheetNotStoredText =
    QStringLiteral("找换编号 %1 的交易表格无法储存. 请列印这表格并保留, 然后通知管理员.");

// The amount of an edit, when it is one that a record can hold.
bool amountIn(const ui::Edit* edit, double& value) {
    try {
        // amountOf throws ConversionError on text that is not an amount; that is reported as
        // false.
        value = ui::amountOf(edit->text());
    } catch (const ConversionError&) {
        return false;
    }
    // Amounts travel in single precision.
    return std::fabs(value) <= FLT_MAX;
}

// Date and time as the receipt prints them; a time of midnight is left out.
QString dateAndTime(const QDateTime& at) {
    // For example, an exchange stamped at 00:00:00 prints only its date.
    if (at.time() == QTime(0, 0)) return at.toString("dd/MM/yyyy");
    return at.toString("dd/MM/yyyy HH:mm:ss");
}

QString receiptRate(const char* field, const QString& text, int printDec) {
    return QString::fromStdString(
        readField(field, [&] { return receiptRateText(text.toStdString(), printDec); }));
}

}  // namespace

bool TExchangeForm::checkExchange(double& bought, double& sold) {
    // The same row in both grids means the same currency on both sides.
    if (fromGrid->row() == toGrid->row()) {
        ui::messageBox(sameCurrencyText, this);
        branch->setFocus();
        return false;
    }
    int index = branch->itemIndex();
    // The index must address branchOids; -1 (nothing chosen) is refused here.
    if (index < 0 || index >= (int)branchOids.size()) {
        ui::messageBox(noBranchText, this);
        branch->setFocus();
        return false;
    }
    auto refuse = [this](ui::Edit* edit) {
        ui::messageBox(badAmountText, this);
        focusAndSelect(edit);
        return false;
    };
    // Order of the checks: the bought amount parses, then is non-zero, then the sold amount
    // parses, then is non-zero.
    if (!amountIn(fromAmount, bought)) return refuse(fromAmount);
    if (bought == 0) return refuse(fromAmount);
    if (!amountIn(toAmount, sold)) return refuse(fromAmount);
    if (sold == 0) return refuse(toAmount);
    // The limit uses both currencies' divide flags along with the from-currency's sell rate and
    // the to-currency's buy rate.
    if (rateBeyondLimit(bought, sold, state.fromDivide, state.toDivide, state.fromSell, state.toBuy)) {
        ui::messageBox(rateTooHighText, this);
        return false;
    }
    // A negative end balance means the branch lacks the stock to sell this amount.
    if (amountField(QStringLiteral("賣出完成"), toEndBalance->text()) < 0) {
        ui::messageBox(shortStockText, this);
        return false;
    }
    return true;
}

bool TExchangeForm::needsSheet(double bought, double sold) const {
    // The threshold, both amounts and the typed buy and sell rates decide whether an identity
    // sheet is required.
    return needsIdentitySheet(state.threshold, bought, sold,
                              numberField(QStringLiteral("買入"), buy->text()),
                              numberField(QStringLiteral("賣出"), sell->text()));
}

void TExchangeForm::prepareSheet(TExInfoForm& sheet) {
    // The threshold is printed with no decimals.
    sheet.Label4->setText(QStringLiteral("任何金额等於或超过澳门币/港币贰万圆（MOP　HKD$") +
                          QString::fromStdString(formatAmount(state.threshold, 0, -1)) +
                          QStringLiteral("）报告"));
    sheet.name->setText(name->text());
    sheet.id->setText(customerId->text());
    sheet.tel->setText(mobile->text());
    sheet.address->setText(address->text());
}

void TExchangeForm::saveActionExecute(bool printing) {
    // An exchange opened for viewing is never saved.
    if (isViewMode()) return;
    double bought = 0;
    double sold = 0;
    if (!checkExchange(bought, sold)) return;
    TExInfoForm sheet(this);
    prepareSheet(sheet);
    bool large = needsSheet(bought, sold);
    if (large) {
        sheet.buyIn->setText(buyIn->text());
        sheet.sellOut->setText(sellOut->text());
        sheet.fromAmount->setText(toAmount->text());
        sheet.rate->setText(rate->text());
        // Closing the sheet without OK ends the save before any request is sent.
        if (sheet.showModal() != ui::mrOk) return;
    }
    // Everything that could still fail is done before anything is sent.
    int copies = receiptForm != nullptr
                     ? integerField(QStringLiteral("儲存後自動列印張數"), receiptForm->printCount->text())
                     : 0;
    Exchange record;
    getExchange(record);
    Request insert = exchangeInsert(record);
    ExInfo info;
    // The sheet's data is read only when it is needed, and before posting, so nothing after the
    // post can fail while it is being collected.
    if (large) sheet.getExInfo(info);

    PostedExchange posted = postExchange(*connection, insert);
    if (posted.outcome == PostedExchange::refused) {
        ui::messageBox(notAddedText, this);
        return;
    }
    // The exchange may or may not be stored; the sheet was never sent, so it is printed on paper.
    if (posted.outcome == PostedExchange::lost) {
        ui::messageBox(replyLostText, this);
        if (large) keepSheetOnPaper(sheet);
        return;
    }
    QString number = QString::number(posted.number);
    id->setText(number);
    sheet.exId->setText(number);
    transDate->setStamp(posted.stamp);
    sheet.transDate->setText(ui::dateTextOf(posted.stamp));
    sheet.transTime->setText(ui::hourMinuteTextOf(posted.stamp));
    hint->setText(QStringLiteral("找换编号: ") + number + QStringLiteral(" 已在 ") +
                  transDate->dateTime().toString("HH:mm:ss") + QStringLiteral(" 建立."));

    if (printing) {
        for (int i = 0; i < copies; i++) {
            // A failed copy stops the remaining copies, and the save goes on with the sheet and
            // the reset.
            if (!ui::guarded(this, [this] { printReceipt(); })) break;
        }
        // After printing, the customer is cleared; without printing, the new exchange is added to
        // the form's grid instead.
        setCustomer(0);
    } else {
        grid->addRow({QString::number(posted.oid), number, toAmount->text()});
    }
    if (large) {
        // The sheet is sent only after the receipts, with the first int32 of the post's reply as
        // its exchange.
        if (attachExInfo(*connection, exInfoInsert(posted.reply, info))) {
            if (sheet.printFlag) ui::guarded(this, [&sheet] { sheet.printActionExecute(); });
        } else {
            sheetNotStored(sheet, posted.number);
        }
    }
    // Reached on every posted path, whatever happened to the receipts and the sheet.
    refreshForNextExchange();
}

void TExchangeForm::sheetNotStored(TExInfoForm& sheet, int4 number) {
    ui::messageBox(sheetNotStoredText.arg(number), this);
    keepSheetOnPaper(sheet);
}

void TExchangeForm::keepSheetOnPaper(TExInfoForm& sheet) {
    // The large-amount record is what the business must report: when the server does not
    // have it, the teller prints it from here and keeps it.
    sheet.saveAction->setEnabled(false);
    sheet.saveNoPrintAction->setEnabled(false);
    sheet.saveButton->hide();
    sheet.XiButton2->hide();
    sheet.printButton->show();
    sheet.showModal();
}

void TExchangeForm::refreshForNextExchange() {
    // The end balances become the new starting balances in both the grid and the balance fields.
    fromGrid->setCell(3, fromGrid->row(), fromEndBalance->text());
    fromGrid->setCell(3, toGrid->row(), toEndBalance->text());
    fromBalance->setText(fromEndBalance->text());
    toBalance->setText(toEndBalance->text());
    // Both amounts are reset to 0 and recalculate runs, so the next exchange starts empty.
    fromAmount->setText("0");
    toAmount->setText("0");
    change->setChecked(false);
    fromGrid->setFocus();
    recalculate();
    selectCurrency(fromGrid->row(), true);
}

void TExchangeForm::saveNoPrintButtonClick() { saveActionExecute(false); }

void TExchangeForm::saveRecordActionExecute() {
    // Its button is hidden, so F8 does nothing.
    if (saveRecordButton->isVisible()) saveNoPrintButtonClick();
}

void TExchangeForm::printButtonClick() { printReceipt(); }

void TExchangeForm::printReceipt() {
    TFPosSetupForm* printer = receiptForm;
    // Without the desk's receipt form, a printer is built from the branch's layout and freed on
    // return; if the layout cannot be fetched, it prints without one.
    std::unique_ptr<TFPosSetupForm> ownPrinter;
    if (printer == nullptr) {
        std::optional<Owned<Branch>> b = fetchRecord(*connection, "Branch", branchOid(), readBranch);
        if (!b) return;
        ownPrinter = std::make_unique<TFPosSetupForm>(
            FPosSetupContext{nullptr, receiptPrinterIndex, startDirectory()});
        std::optional<Owned<FPosSetup>> layout =
            fetchRecord(*connection, "FPosSetup", (int4)(*b)->fPosSetup.getOid(), readFPosSetup);
        if (layout) ownPrinter->setFPosSetup(**layout);
        printer = ownPrinter.get();
    }
    printer->clearPreview();
    printer->setHeaderDrawn(false);
    QString rateShown = receiptRate("對換率", rate->text(), state.fromPrintDec);
    // The inverse rate is printed only when the to-currency has at least one print decimal.
    QString inverseShown =
        state.toPrintDec < 1 ? QString() : receiptRate("對換率 (倒數)", rate2->text(), state.toPrintDec);
    QString customer;
    // The customer line is printed only when a customer number is filled in.
    if (!ui::trimBlanks(customerId->text()).isEmpty()) customer = customerId->text() + " " + name->text();
    printer->renderReceiptBody(dateAndTime(transDate->dateTime()), id->text(), rateShown,
                               fromGrid->cell(2, fromGrid->row()), toGrid->cell(0, toGrid->row()),
                               fromAmount->text(), toAmount->text(), inverseShown, customer);
    printer->printReceipt();
}

bool TExchangeForm::cancelIdKeyPress(QKeyEvent& event) {
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    cancelByNumber(integerField(QStringLiteral("注銷編號"), cancelId->text()));
    return true;
}

void TExchangeForm::cancelByNumber(int4 n) {
    QString number = cancelId->text();
    auto refused = [&] {
        ui::messageBox(QStringLiteral("无法注销找换编号 '") + number + ".", this);
    };
    ExchangeLookup found = lookUpExchangeNumber(*connection, n);
    // Both a lost reply and an empty result give the same refusal.
    if (!found.received || found.rows.empty()) return refused();
    // Every branch numbers its exchanges from the same start: among several, the desk's
    // own branch decides.
    std::vector<const ExchangeListRow*> ours;
    for (const ExchangeListRow& r : found.rows) {
        if (r.branch == branch->currentText()) ours.push_back(&r);
    }
    // A single match that belongs to another branch gets a message naming that branch.
    if (ours.empty() && found.rows.size() == 1) {
        ui::messageBox(QStringLiteral("无法注销分店 '") + found.rows[0].branch + QStringLiteral("' 的记录."),
                       this);
        return;
    }
    // This is refused when several matches exist but none is at this desk's branch, or more than
    // one is.
    if (ours.size() != 1) return refused();
    const ExchangeListRow& row = *ours[0];
    if (row.cancelled) {
        ui::messageBox(QStringLiteral("已注销."), this);
        return;
    }
    QString question = QStringLiteral("注销日期: ") + ui::dateTextOf(row.stamp) +
                       QStringLiteral(" 分店: ") + row.branch + QStringLiteral(" 由: ") + row.fromName +
                       " (" + row.customer + QStringLiteral(") 找换为: ") + row.toName + " (" +
                       row.rate + ")?";
    if (!ui::yesNoBox(question, this)) return;
    // Any status other than replyOk counts as a refusal.
    if (cancelExchange(*connection, row.oid, currentEmployee->oid) != replyOk) return refused();
    ui::messageBox(QStringLiteral("成功注销找换编号 '") + number + ".", this);
    // The field is emptied only after a successful cancel.
    cancelId->clear();
}

void TExchangeForm::customerButtonClick() {
    // The stored sheet is fetched by state.viewedOid; if it is missing, the window is not opened.
    std::optional<Owned<ExInfo>> info = fetchRecord(*connection, "ExInfo", state.viewedOid, readExInfo);
    if (!info) {
        ui::messageBox(QStringLiteral("找不到资料."), this);
        return;
    }
    TExInfoForm sheet(this);
    sheet.printButton->show();
    sheet.saveButton->hide();
    sheet.buyIn->setText(buyIn->text());
    sheet.sellOut->setText(sellOut->text());
    sheet.rate->setText(rate->text());
    sheet.fromAmount->setText(fromAmount->text());
    sheet.exId->setText(id->text());
    int32_t stamp = transDate->stamp();
    sheet.transDate->setText(ui::dateTextOf(stamp));
    sheet.transTime->setText(ui::hourMinuteTextOf(stamp));
    sheet.setExInfo(**info);
    // The label shows the branch's printAmount; if the branch cannot be fetched, the sheet keeps
    // its default label.
    std::optional<Owned<Branch>> b = fetchRecord(*connection, "Branch", branchOid(), readBranch);
    if (b) {
        sheet.Label4->setText(QStringLiteral("任何金额等於或超过港币（HKD$") +
                              QString::fromStdString(formatAmount((*b)->printAmount, 0, -1)) +
                              QStringLiteral("）报告"));
    }
    sheet.showModal();
}
