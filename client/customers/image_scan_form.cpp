/*
 * The picture dialog of one customer document shows a single picture and fills it by scanning or
 * from a file. It can also save the picture to a file or print it. It ends with mrOk either
 * holding a named picture or with the picture cleared, which callers read as a deletion. A scan
 * runs on a worker thread while TScanProgressForm is modal: a timer polls an atomic flag to close
 * the window, and a cancel reaches the scanner through onCancel. The local database supplies the
 * scanner setup. When a setup is stored and the dialog opens empty, a scan starts by itself.
 */
#include "client/customers/image_scan_form.h"

#include "client/customers/customer_documents.h"
#include "client/customers/scanner_chooser.h"
#include "client/print/printpreview.h"
#include "client/session/client_globals.h"
#include "client/session/local_database.h"
#include "records/field_error.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/image.h"
#include "ui/platform.h"
#include "ui/savefile.h"

#include <QBuffer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

namespace {

const QString pictureFilter = QStringLiteral("JPeg Image (*.jpg);;Bitmap (*.bmp)");
constexpr const char* noPictureText = "请输入图案.";

// The kinds of picture file the dialog reads and writes, by the name's extension in any
// case; every other name is left alone.
enum class PictureFile { none, bmp, jpg };
// For example, "card.Jpg" gives jpg and "card.BMP" gives bmp. "card.jpeg" gives none, since only
// JPG and BMP are matched.
PictureFile pictureFileOf(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toUpper();
    if (suffix == "BMP") return PictureFile::bmp;
    if (suffix == "JPG") return PictureFile::jpg;
    return PictureFile::none;
}

// Encodes the picture into memory. It returns an empty array when encoding fails, which
// saveButtonClick reports as a failure.
QByteArray bmpBytes(const QImage& picture) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "BMP")) return {};
    return bytes;
}

}  // namespace

TScanProgressForm::TScanProgressForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("ScanProgressForm");
    setWindowTitle(QStringLiteral("掃描文件"));
    resize(320, 110);
    msg = new QLabel(QStringLiteral("掃描中, 請稍候..."), this);
    msg->setObjectName("msg");
    msg->setAlignment(Qt::AlignCenter);
    cancelAction = actions()->addNamed("cancelAction", QStringLiteral("取消 Esc"), Qt::Key_Escape,
                                       [this] { cancelActionExecute(); });
    cancelButton = new ui::Button(cancelAction, this);
    cancelButton->setObjectName("cancelButton");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(msg);
    layout->addLayout(buttons);
}

void TScanProgressForm::scanEnded() {
    // over is what lets reject close the window once the scan has ended.
    over = true;
    setModalResult(ui::mrOk);
}

void TScanProgressForm::cancelActionExecute() {
    // The window stays until the device has stopped, so that nothing reads it after the
    // dialog went on.
    cancelAction->setEnabled(false);
    msg->setText(QStringLiteral("取消中..."));
    ui::runHandler(onCancel, this);
}

// Before the scan ends, Esc or closing the window only starts a cancel. It does so once, since
// cancelActionExecute disables the action, and the window stays up until scanEnded.
void TScanProgressForm::reject() {
    if (over) {
        ui::Form::reject();
        return;
    }
    if (cancelAction->isEnabled()) cancelActionExecute();
}

// Returns the scanner's result. picture changes only when the result is acquired.
Scanner::AcquireResult acquireBehindProgress(Scanner& scanner, QImage& picture,
                                             const ScanWish& wish, QWidget* owner) {
    TScanProgressForm progress(owner);
    progress.onCancel = [&scanner] { scanner.cancel(); };
    Scanner::AcquireResult result = Scanner::failed;
    QImage scanned;
    // The worker only raises a flag, which the window's own timer looks at: nothing of
    // the window is touched from the worker's thread.
    std::atomic<bool> finished{false};
    // The worker writes result and scanned by reference; both are read only after join. Any
    // exception counts as failed, so finished is always raised.
    std::thread worker([&] {
        try {
            result = scanner.acquire(scanned, wish);
        } catch (...) {
            result = Scanner::failed;
        }
        finished.store(true, std::memory_order_release);
    });
    QTimer watch(&progress);
    QObject::connect(&watch, &QTimer::timeout, &progress, [&] {
        if (!finished.load(std::memory_order_acquire)) return;
        watch.stop();
        progress.scanEnded();
    });
    // Polls every 20 ms for the worker's flag.
    watch.start(20);
    progress.showModal();
    // Closed by something else than the scan's end (its owner going away): the device is
    // stopped before the worker is waited for.
    if (!progress.ended()) scanner.cancel();
    worker.join();
    // A failed or cancelled scan leaves the caller's picture untouched.
    if (result == Scanner::acquired) picture = std::move(scanned);
    return result;
}

// local may be null. haveLocal checks it before any scan or scanner choice.
TImageScanForm::TImageScanForm(QWidget* owner)
    : ui::Form(owner), local(LocalDatabase::current()), scanner(std::make_unique<Scanner>()),
      chooser(scannerChooseDialog(this)) {
    setObjectName("ImageScanForm");
    setWindowTitle(QStringLiteral("圖案文件資料"));
    setPosition(Position::ScreenCenter);
    resize(1024, 768);
    // On the counter PC's own screen size the frame would not fit: the window fills it.
    if (ui::platform().screenSize() == QSize(1024, 768)) setWindowState(Qt::WindowMaximized);
    buildControls();
}

TImageScanForm::~TImageScanForm() = default;

// Buttons are appended to bottomPanel's row in the order they are added.
ui::Button* TImageScanForm::addButton(const char* objectName, const QString& caption,
                                      std::function<void()> click) {
    auto* button = new ui::Button(caption, bottomPanel);
    button->setObjectName(objectName);
    button->onClick = std::move(click);
    bottomPanel->layout()->addWidget(button);
    return button;
}

// The picture takes all the stretch; the button panel keeps a fixed 48 px height.
void TImageScanForm::buildControls() {
    Image = new ui::ImageView(this);
    Image->setObjectName("Image");
    Image->setStretch(true);
    bottomPanel = new ui::Panel(this);
    bottomPanel->setObjectName("bottomPanel");
    bottomPanel->setBevel(ui::Panel::Bevel::Raised);
    bottomPanel->setFixedHeight(48);
    auto* row = new QHBoxLayout(bottomPanel);
    row->setContentsMargins(8, 6, 8, 6);

    saveAction = actions()->addNamed("saveAction", QStringLiteral("儲存 F4"), Qt::Key_F4,
                                     [this] { saveActionExecute(); });
    // Action1 is the Esc exit, bound to the cancel button.
    Action1 = actions()->addNamed("Action1", QStringLiteral("退出 Esc"), Qt::Key_Escape,
                                  [this] { Action1Execute(); });

    cPrint = addButton("cPrint", QStringLiteral("列印"), [this] { cPrintClick(); });
    imageButton = addButton("imageButton", QStringLiteral("選擇"), [this] { imageButtonClick(); });
    deleteImageButton = addButton("deleteImageButton", QStringLiteral("刪除圖案"),
                                  [this] { deleteImageButtonClick(); });
    scanButton = addButton("scanButton", QStringLiteral("掃描文件"), [this] { scanButtonClick(); });
    saveButton = addButton("saveButton", QStringLiteral("另外儲存"), [this] { saveButtonClick(); });
    selectScanerButton = addButton("selectScanerButton", QStringLiteral("選擇掃瞄機"),
                                   [this] { selectScanerButtonClick(); });
    row->addSpacing(12);
    nameLabel = new QLabel(QStringLiteral("文件名稱:"), bottomPanel);
    row->addWidget(nameLabel);
    name = new ui::Edit(bottomPanel);
    name->setObjectName("name");
    name->setMinimumWidth(180);
    row->addWidget(name, 1);
    row->addSpacing(12);
    uSave = new ui::Button(saveAction, bottomPanel);
    uSave->setObjectName("uSave");
    row->addWidget(uSave);
    cCancel = new ui::Button(Action1, bottomPanel);
    cCancel->setObjectName("cCancel");
    row->addWidget(cCancel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Image, 1);
    layout->addWidget(bottomPanel);
}

const QImage& TImageScanForm::picture() const { return Image->picture(); }

void TImageScanForm::setPicture(const QImage& picture) { Image->setPicture(picture); }

bool TImageScanForm::haveLocal() {
    if (local != nullptr) return true;
    ui::messageBox(QStringLiteral("资料库开启错误."), this);
    return false;
}

// The automatic scan needs a local database, an empty picture and a non-empty stored setup.
// Opening an existing document's picture therefore never starts a scan.
void TImageScanForm::formShow() {
    name->setFocus();
    if (local == nullptr || !picture().isNull()) return;
    std::optional<std::string> stored = local->scannerSetup();
    if (!stored || stored->empty()) return;
    // From the event loop once the window is up: the scan shows its own windows.
    QTimer::singleShot(0, this, [this] { ui::guarded(this, [this] { scanButtonClick(); }); });
}

void TImageScanForm::scanButtonClick() {
    if (!haveLocal()) return;
    QImage scanned;
    // The lambda runs each acquire behind the progress window, so the dialog stays responsive and
    // can cancel.
    ScanOutcome outcome = scanDocument(
        *scanner, *local, chooser, scanned, ScanWish{},
        [this](Scanner& device, QImage& into, const ScanWish& wish) {
            return acquireBehindProgress(device, into, wish, this);
        });
    switch (outcome) {
    case ScanOutcome::scanned:
        setPicture(scanned);
        // What the teller does next is to name it.
        name->setFocus();
        break;
    case ScanOutcome::noModule:
        ui::messageBox(QStringLiteral("找不到TWAIN_32.DLL档案."), this);
        break;
    case ScanOutcome::failed:
        // The picture stays as it was; why is for whoever looks after the scanner.
        qWarning("scan failed: %s", scanner->lastError().c_str());
        break;
    case ScanOutcome::noScanner:
    case ScanOutcome::cancelled:
        break;
    }
}

void TImageScanForm::selectScanerButtonClick() {
    if (!haveLocal()) return;
    chooseScanner(*scanner, *local, chooser);
}

void TImageScanForm::imageButtonClick() {
    const QString path =
        ui::platform().openFileName(this, QStringLiteral("選擇"), QString(), pictureFilter);
    // A chosen file whose extension is neither BMP nor JPG is ignored without a message. Load
    // errors are shown with their reason.
    if (path.isEmpty() || pictureFileOf(path) == PictureFile::none) return;
    QImage loaded;
    QString why;
    if (!ui::loadPicture(path, loaded, &why)) {
        ui::messageBox(why, this);
        return;
    }
    setPicture(loaded);
}

void TImageScanForm::saveButtonClick() {
    QString path =
        ui::platform().saveFileName(this, QStringLiteral("另外儲存"), QString(), pictureFilter);
    if (path.isEmpty()) return;
    // A name without an extension is written as JPEG: "card" becomes "card.jpg". Any other
    // extension, such as ".png", returns without saving.
    if (QFileInfo(path).suffix().isEmpty()) path += ".jpg";
    const PictureFile kind = pictureFileOf(path);
    if (kind == PictureFile::none) return;
    if (picture().isNull()) {
        ui::messageBox(noPictureText, this);
        return;
    }
    // When encoding fails, why stays empty and the generic message is shown.
    const QByteArray bytes = kind == PictureFile::bmp ? bmpBytes(picture()) : documentJpeg(picture());
    QString why;
    if (bytes.isEmpty() || !ui::saveFileSafely(path, bytes, &why)) {
        ui::messageBox(why.isEmpty() ? QStringLiteral("无法储存.") : why, this);
        return;
    }
    ui::messageBox(QStringLiteral("咭片已储存在") + path, this);
}

void TImageScanForm::cPrintClick() {
    // The picture is printed 1024 units wide: there is nothing to scale without one.
    if (picture().isNull()) {
        ui::messageBox(noPictureText, this);
        return;
    }
    desk::TPrintPreviewForm page(this);
    page.printer->setItemIndex(reportPrinterIndex);
    page.setLandscape(true);
    // The width is scaled to 1024 units, keeping the aspect ratio. For example, a 2048 by 1536
    // picture gets scale 0.5 and is drawn 1024 by 768 from (5, 5).
    const double scale = 1024.0 / picture().width();
    page.GmPreview1->document().drawPicture(
        QRectF(5, 5, picture().width() * scale, picture().height() * scale), picture());
    page.print();
}

// Clearing the picture and ending with mrOk is how deletion is requested. Callers read a null
// picture after mrOk that way, without asking again.
void TImageScanForm::deleteImageButtonClick() {
    if (!ui::yesNoBox(QStringLiteral("删除现在图案?"), this)) return;
    Image->clear();
    setModalResult(ui::mrOk);
}

// The checks run in order: a blank name, then documentNameText (which throws FieldError for a name
// it refuses), then an empty picture. Only when all pass does the dialog end with mrOk.
void TImageScanForm::saveActionExecute() {
    if (ui::trimBlanks(name->text()).isEmpty()) {
        ui::messageBox(QStringLiteral("请输入名称."), this);
        name->setFocus();
        return;
    }
    // Told here, where the name can still be mended, rather than as a refusal after.
    try {
        (void)documentNameText(name->text());
    } catch (const FieldError& e) {
        ui::messageBox(QString::fromUtf8(e.what()), this);
        name->setFocus();
        return;
    }
    if (picture().isNull()) {
        ui::messageBox(noPictureText, this);
        return;
    }
    setModalResult(ui::mrOk);
}

// Esc ends with mrCancel, which callers take as no change.
void TImageScanForm::Action1Execute() { setModalResult(ui::mrCancel); }
