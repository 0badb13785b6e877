// The customer dialog's document pictures: the replies it reads against a scripted server,
// and the whole road (scan, store, replace, remove) against a real KestoServer by an
// employee who holds no right but the login.
#include "client/customers/customer_documents.h"

#include "support/admin_fixture.h"
#include "client/app/main_form.h"
#include "client/customers/customer_form.h"
#include "client/customers/customer_list.h"
#include "client/customers/image_scan_form.h"
#include "client/customers/scanner_chooser.h"
#include "client/session/local_database.h"
#include "client/session/session.h"
#include "records/format.h"
#include "support/real_server.h"
#include "support/sane_backend.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/image.h"
#include "ui/support/modal.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QTimer>

#include <stdexcept>

#include <gtest/gtest.h>

using namespace testing_admin;
using namespace testing_desk;
using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {

// Encodes the picture with the client's own JPEG encoder and returns the bytes as a string.
std::string jpegOf(const QImage& picture) { return ui::encodeJpeg(picture).toStdString(); }

// A 4-byte length from int32Bytes, then that many bytes: a 600-byte JPEG is sent as
// int32Bytes(600) followed by the 600 bytes.
std::string pictureReply(const std::string& jpeg) { return int32Bytes((int4)jpeg.size()) + jpeg; }

// Rows of the document list as the server sends them, ended by the empty string.
std::string listReply(std::initializer_list<const char*> items) {
    // Each item becomes a NUL-ended GBK string, three of them per document in the tests below.
    std::string out;
    for (const char* item : items) out += gbk(item);
    return out + gbk("");
}

// Runs `action` from the event loop once the running dialog step has returned: a step that
// opens a modal window itself would hold up the script's next steps.
void later(std::function<void()> action) { QTimer::singleShot(0, std::move(action)); }

// Only a button release is sent, straight to the preview widget; the tests expect it to open the
// picture dialog for the selected row.
void clickPhoto(TCustomerForm& form) {
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 10),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(form.photo, &release);
}

// The bytes the server keeps for a document.
QByteArray storedBytes(ServerConnection& connection, const QString& documentOid) {
    // The oid is read from grid text; toInt gives 0 for text that is no number.
    Reply reply = connection.call(documentPictureRequest(documentOid.toInt()));
    dbByteArray bytes;
    reply.reader().bytes(bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes.get()), bytes.size());
}

// A stored JPEG of that size.
void expectStoredJpeg(ServerConnection& connection, const QString& documentOid, QSize size) {
    const QByteArray bytes = storedBytes(connection, documentOid);
    // A JPEG always starts with the start-of-image marker FF D8, so this shows that the server
    // kept encoded JPEG and not the BMP file or raw pixels.
    EXPECT_TRUE(bytes.startsWith("\xFF\xD8"));
    QImage picture;
    ASSERT_TRUE(ui::decodeJpeg(bytes, picture));
    EXPECT_EQ(picture.size(), size);
}

// Tells dialogs apart by class name, for windows whose class is not included here.
bool is(QWidget& dialog, const char* className) { return dialog.inherits(className); }
// qobject_cast returns nullptr for any other window, which lets the thenWhen predicates wait until
// the right dialog is on top.
TCustomerForm* customerForm(QWidget& dialog) { return qobject_cast<TCustomerForm*>(&dialog); }
TImageScanForm* scanForm(QWidget& dialog) { return qobject_cast<TImageScanForm*>(&dialog); }

// The dialog of a stored customer on the counter's connection, with its documents loaded.
struct StoredCustomer {
    // Connection and oid 5 have to be set before setCustomer, which sends the document list
    // request for oid 5 (the first payload checked in the list test) and loads the first picture.
    explicit StoredCustomer(ServerConnection& connection) {
        form.connection = &connection;
        form.customerOid = 5;
        form.setCustomer(Customer());
    }
    TCustomerForm form;
};

}  // namespace

// A picture comes back only when the length is positive, fits inside the reply, and the bytes
// decode in full; a zero length, a negative length, a length one byte past the end, bytes that are
// not JPEG, a half JPEG and an empty reply all give none.
TEST(CustomerDocuments, APictureReplyGivesAPictureOnlyWhenItIsWholeAndDecodes) {
    const std::string jpeg = jpegOf(filled(12, 8, Qt::blue));
    struct Case {
        const char* what;
        std::string bytes;
        bool picture;
    };
    const Case cases[] = {
        {"a JPEG", pictureReply(jpeg), true},
        {"no picture", int32Bytes(0), false},
        {"a negative size", int32Bytes(-5) + jpeg, false},
        {"a size past the reply", int32Bytes((int4)jpeg.size() + 1) + jpeg, false},
        {"bytes that do not decode", pictureReply(std::string(40, 'x')), false},
        {"a JPEG cut short", pictureReply(jpeg.substr(0, jpeg.size() / 2)), false},
        {"nothing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply(Reply::Outcome::received, c.bytes.data(), c.bytes.size());
        std::optional<QImage> picture = readDocumentPicture(reply);
        ASSERT_EQ(picture.has_value(), c.picture);
        if (c.picture) {
            EXPECT_EQ(picture->size(), QSize(12, 8));
        }
    }
    // A reply that failed to arrive carries no bytes and also gives none.
    Reply lost = Reply::failed(Reply::Outcome::receiveFailed);
    EXPECT_FALSE(readDocumentPicture(lost).has_value());
}

TEST(CustomerDocuments, ARequestLargerThanOneBlockIsNeverSent) {
    Request request(cmdInsert, "CustomerFile");
    // room brings the payload to exactly defaultMaxBlockLength, the largest size that still fits;
    // one more int8 field pushes it over.
    const size_t room = size_t(WWWconnection::defaultMaxBlockLength) - request.payload().size();
    request.appendBytes(std::string(room, 'j').data(), room);
    EXPECT_TRUE(fitsOneBlock(request));
    request.int8(0);
    EXPECT_FALSE(fitsOneBlock(request));
}

TEST(CustomerDocuments, ANewCustomerIsStoredFirstWhenTheTellerAgrees) {
    Counter counter;
    TCustomerForm form;
    form.setCategories({"VIP"}, {3});
    // One answer for each question. The first "no" leaves the dialog open; the second "yes" stops
    // on the missing category; the third closes the dialog with mrYes.
    counter.platform.answers = {false, true, true};
    form.insertButton->click();
    EXPECT_EQ(form.result(), 0);
    // Agreed, but the customer cannot be stored without a category.
    form.insertButton->click();
    EXPECT_EQ(counter.platform.messages, QStringList{"请选择类别."});
    EXPECT_EQ(form.result(), 0);
    form.category->setItemIndex(0);
    form.insertButton->click();
    EXPECT_EQ(form.result(), ui::mrYes);
    EXPECT_EQ(counter.platform.questions.value(0), "必须先储存才能加文件, 是否现在储存?");
    // The form itself sends nothing to the server here.
    EXPECT_EQ(counter.sent(), 0u);
}

// The grid's first row is not a document, so two documents make three rows. The first document's
// picture is fetched at once; selecting row 2 fetches the picture of oid 8, whose reply claims
// 5000 bytes it does not hold. That reply leaves the preview and the messages as they were.
TEST(CustomerDocuments, TheListShowsTheFirstPictureAndALostListShowsNone) {
    {
        Counter counter;
        counter.server.answer(cmdList, "CustomerFile",
                              Answer::reply(listReply({"7", "05/03/2024", "身份證", "8", "06/03/2024", "護照"})));
        counter.server.answer(cmdGet, "CustomerFile", Answer::reply(pictureReply(jpegOf(filled(30, 20, Qt::red)))));
        // The second document's picture is past its reply: the first one stays on screen.
        counter.server.answer(cmdGet, "CustomerFile",
                              Answer::reply(int32Bytes(5000) + jpegOf(filled(3, 3, Qt::green))));
        StoredCustomer customer(counter.connection);
        TCustomerForm& form = customer.form;
        ASSERT_EQ(form.grid->rowCount(), 3);
        EXPECT_EQ(form.grid->rowTexts(2), (QStringList{"8", "06/03/2024", "護照"}));
        EXPECT_EQ(form.photo->picture().size(), QSize(30, 20));
        form.grid->setRow(2);
        EXPECT_EQ(form.photo->picture().size(), QSize(30, 20));
        ASSERT_EQ(counter.sent(), 3u);
        // Request 0 is the list for customer 5 and request 2 the picture of document 8; the middle
        // request fetches document 7's picture.
        EXPECT_EQ(counter.server.requests()[0].payload, gbk("CustomerFile") + int32Bytes(5));
        EXPECT_EQ(counter.server.requests()[2].payload, gbk("CustomerFile") + int32Bytes(8));
        EXPECT_TRUE(counter.platform.messages.isEmpty());
    }
    {
        Counter counter;
        // With the connection hung up on the list request, the grid keeps only its first row, no
        // picture is shown, and listLostText is the only message.
        counter.server.answer(cmdList, "CustomerFile", Answer::hangUp());
        StoredCustomer customer(counter.connection);
        EXPECT_EQ(customer.form.grid->rowCount(), 1);
        EXPECT_TRUE(customer.form.photo->picture().isNull());
        EXPECT_EQ(counter.platform.messages, QStringList{listLostText});
    }
}

TEST(CustomerDocuments, AReplaceTheServerRefusedShowsThePictureItKeeps) {
    Counter counter;
    counter.server.answer(cmdList, "CustomerFile", Answer::reply(listReply({"7", "05/03/2024", "身份證"})));
    counter.server.answer(cmdGet, "CustomerFile", Answer::reply(pictureReply(jpegOf(filled(30, 20, Qt::red)))));
    // replyFailed as the status of the update makes the server refuse the replacement.
    counter.server.answer(cmdUpdate, "CustomerFile", Answer::reply(int32Bytes(replyFailed)));
    StoredCustomer customer(counter.connection);
    TCustomerForm& form = customer.form;
    ModalScript script;
    // The dialog opens with the stored name and picture; the new picture and name are set, and F4
    // ends the dialog to send them.
    script.then([](QWidget& dialog) {
        auto& scan = as<TImageScanForm>(dialog);
        EXPECT_EQ(scan.name->text(), "身份證");
        EXPECT_EQ(scan.picture().size(), QSize(30, 20));
        scan.setPicture(filled(50, 50, Qt::white));
        scan.name->setText("新");
        pressKey(dialog, Qt::Key_F4);
    });
    clickPhoto(form);
    EXPECT_TRUE(script.finished());
    // After the refusal the preview and the grid keep the stored picture and name, and a single
    // message reports it.
    EXPECT_EQ(form.photo->picture().size(), QSize(30, 20));
    EXPECT_EQ(form.grid->cell(2, 1), "身份證");
    EXPECT_EQ(counter.platform.messages, QStringList{"无法更改."});
    // The request carried the new name and the picture as JPEG.
    RecordedRequest::Reader in = counter.last().reader();
    EXPECT_STREQ(in->str(), "CustomerFile");
    EXPECT_EQ(in->int32(), 7);
    EXPECT_EQ(std::string(in->str()), toGbk("新"));
    dbByteArray jpeg;
    in->bytes(jpeg);
    QImage sent;
    ASSERT_TRUE(ui::decodeJpeg(QByteArray((const char*)jpeg.get(), jpeg.size()), sent));
    EXPECT_EQ(sent.size(), QSize(50, 50));
}

// Answers are queued per command in order: the second cmdGet answers the picture fetch that
// follows the refused removal.
TEST(CustomerDocuments, RefusalsKeepTheGridAndAnEmptyAddSendsNothing) {
    Counter counter;
    counter.server.answer(cmdList, "CustomerFile", Answer::reply(listReply({"7", "05/03/2024", "身份證"})));
    counter.server.answer(cmdGet, "CustomerFile", Answer::reply(pictureReply(jpegOf(filled(30, 20, Qt::red)))));
    counter.server.answer(cmdDelete, "CustomerFile", Answer::reply(int32Bytes(replyFailed)));
    counter.server.answer(cmdGet, "CustomerFile", Answer::reply(pictureReply(jpegOf(filled(30, 20, Qt::red)))));
    counter.server.answer(cmdInsert, "CustomerFile", Answer::reply(int32Bytes(replyFailed)));
    StoredCustomer customer(counter.connection);
    TCustomerForm& form = customer.form;
    const size_t loaded = counter.sent();

    // A refused removal says nothing and keeps the row.
    counter.platform.answers = {true};
    form.deleteButton->click();
    EXPECT_EQ(counter.platform.questions, QStringList{"删除 身份證?"});
    EXPECT_EQ(form.grid->rowCount(), 2);
    EXPECT_TRUE(counter.platform.messages.isEmpty());
    // A refused removal costs two requests, the delete and the fresh picture fetch.
    EXPECT_EQ(counter.sent(), loaded + 2);

    // The picture dialog ended by its delete-picture button: nothing to add.
    ModalScript script;
    // With its confirmation answered yes, the delete-picture button ends the dialog with no
    // picture, and the add then sends nothing.
    script.then([&](QWidget& dialog) {
        counter.platform.answers = {true};
        as<TImageScanForm>(dialog).deleteImageButton->click();
    });
    form.insertButton->click();
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(counter.sent(), loaded + 2);

    // A refused add says so and adds no row.
    ModalScript refused;
    // The 8x8 picture and the name go out with F4; the refused insert reports its message and the
    // grid keeps two rows.
    refused.then([&](QWidget& dialog) {
        as<TImageScanForm>(dialog).setPicture(filled(8, 8, Qt::gray));
        as<TImageScanForm>(dialog).name->setText("護照");
        pressKey(dialog, Qt::Key_F4);
    });
    form.insertButton->click();
    EXPECT_TRUE(refused.finished());
    EXPECT_EQ(counter.platform.messages, QStringList{"无法建立."});
    EXPECT_EQ(form.grid->rowCount(), 2);
    EXPECT_EQ(counter.last().command, cmdInsert);
}

// A real server, a counter PC with its local database, and a clerk of the branch who may
// log in and nothing else, logged in, with a customer of a category the clerk made.
struct ClerkCounter {
    // The administrator creates the clerk with only the login right on the first branch. The clerk
    // then logs in on connection, loads currentEmployee, and makes the category and the customer,
    // so both belong to the clerk.
    ClerkCounter() {
        EXPECT_EQ(local.open(), LocalDatabase::OpenResult::opened);
        ServerConnection admin;
        LoginResult adminLogin = logIn(admin, server.address(), 0, "ADMIN", defaultAdminPassword);
        EXPECT_EQ(adminLogin.outcome, LoginResult::accepted) << server.log();
        std::vector<BranchRow> branches = fetchBranchList(admin);
        // The clerk needs a branch, so the fixture cannot go on without one.
        if (branches.empty()) throw std::runtime_error("no branch");
        Employee clerk = employeeRecord("CLERK", "Clerk", rightBits[rightLogin], (oid_t)branches[0].oid);
        clerk.password = "PW";
        Request addClerk(cmdInsert, "Employee");
        writeEmployee(clerk, addClerk);
        EXPECT_GE(statusOf(admin.call(addClerk)), replyOk);
        // The server serves a few connections at a time; this one is done.
        admin.send(logoutRequest());
        admin.drop();

        LoginResult login = logIn(connection, server.address(), 0, "CLERK", "PW");
        EXPECT_EQ(login.outcome, LoginResult::accepted) << server.log();
        clerkOid = login.employeeOid;
        EXPECT_TRUE(fetchEmployee(connection, clerkOid, currentEmployee));

        CustomerCategory category;
        category.name = "VIP";
        Request addCategory(cmdInsert, "CustomerCategory");
        writeCategory(category, addCategory);
        // The status of an insert carries the new record's oid, used here as the category
        // reference.
        const int4 categoryOid = statusOf(connection.call(addCategory));
        Customer customer;
        customer.id = "C1";
        customer.name = "Chan";
        customer.category = dbReference<CustomerCategory>((oid_t)categoryOid);
        customer.employee = dbReference<Employee>((oid_t)clerkOid);
        Request addCustomer(cmdInsert, "Customer");
        writeCustomer(customer, addCustomer);
        customerOid = statusOf(connection.call(addCustomer));
        EXPECT_GT(customerOid, 0);
    }
    // Logs the clerk out before the members are destroyed.
    ~ClerkCounter() { connection.send(logoutRequest()); }

    // Members are built in this order before the constructor body runs, so the server is up before
    // the logins. They are destroyed in reverse, so the connection goes before the server.
    RealServer server;
    ClientFolder folder;
    DeskPlatform platform;
    LocalDatabase local;
    ServerConnection connection;
    int4 clerkOid = 0;
    int4 customerOid = 0;
};

// One modal script drives editCustomer's dialog and the dialogs it opens. A step whose click opens
// another modal window schedules that click with later, and each thenWhen step waits for its
// window and state.
TEST(CustomerDocumentsProcess, ALoginOnlyClerkScansStoresReplacesAndRemovesDocuments) {
    SaneTestBackend backend;
    ClerkCounter counter;
    ASSERT_GT(counter.customerOid, 0);
    ClientFolder& folder = counter.folder;
    DeskPlatform& platform = counter.platform;
    ServerConnection& connection = counter.connection;
    const int4 customerOid = counter.customerOid;

    const QString bmpPath = QString::fromStdString(folder.file("card.bmp").string());
    // The BMP file is saved into the client folder and given later as the replacement picture
    // file.
    ASSERT_TRUE(filled(40, 30, Qt::blue).save(bmpPath, "BMP"));
    QImage firstScan;

    ModalScript script(30000);
    script
        // A first document: no scanner chosen yet, so "掃描文件" asks which.
        .then([&](QWidget& dialog) {
            TCustomerForm* form = customerForm(dialog);
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(form->grid->rowCount(), 1);
            later([form] { form->insertButton->click(); });
        })
        .thenWhen([&](QWidget& d) { return scanForm(d) != nullptr; },
                  [&](QWidget& dialog) {
                      EXPECT_TRUE(scanForm(dialog)->picture().isNull());
                      later([&dialog] { scanForm(dialog)->scanButton->click(); });
                  })
        .thenWhen([](QWidget& d) { return is(d, "TScannerChooseForm"); },
                  [](QWidget& dialog) {
                      // Row 1 is the first device in the chooser, which the test expects to be
                      // stored as "test:0".
                      dialog.findChild<ui::StringGrid*>("grid")->setRow(1);
                      dialog.findChild<ui::Button*>("okButton")->click();
                  })
        .thenWhen([&](QWidget& d) { return scanForm(d) != nullptr && !scanForm(d)->picture().isNull(); },
                  [&](QWidget& dialog) {
                      firstScan = scanForm(dialog)->picture();
                      scanForm(dialog)->name->setText("身份證");
                      pressKey(dialog, Qt::Key_F4);
                  })
        // The grid and the preview show it as the server gives it back; a second document
        // is scanned as its dialog opens, from the chosen device.
        .thenWhen([&](QWidget& d) { return customerForm(d) != nullptr && customerForm(d)->grid->rowCount() == 2; },
                  [&](QWidget& dialog) {
                      TCustomerForm* form = customerForm(dialog);
                      // cell takes the column first, then the row: column 0 holds the document
                      // oid, 1 the date, 2 the name.
                      EXPECT_EQ(form->grid->cell(1, 1), "05/03/2024");
                      EXPECT_EQ(form->grid->cell(2, 1), "身份證");
                      EXPECT_EQ(form->photo->picture().size(), QSize(78, 98));
                      EXPECT_FALSE(form->photo->picture().allGray());
                      // The oid shown in the grid is used to read the stored bytes back from the
                      // server.
                      expectStoredJpeg(connection, form->grid->cell(0, 1), QSize(78, 98));
                      later([form] { form->insertButton->click(); });
                  })
        .thenWhen([&](QWidget& d) { return scanForm(d) != nullptr && !scanForm(d)->picture().isNull(); },
                  [&](QWidget& dialog) {
                      scanForm(dialog)->name->setText("護照");
                      pressKey(dialog, Qt::Key_F4);
                  })
        // The first one replaced by a picture file, through a click on its preview.
        .thenWhen([&](QWidget& d) { return customerForm(d) != nullptr && customerForm(d)->grid->rowCount() == 3; },
                  [&](QWidget& dialog) {
                      TCustomerForm* form = customerForm(dialog);
                      form->grid->setRow(1);
                      EXPECT_EQ(form->photo->picture().size(), QSize(78, 98));
                      later([form] { clickPhoto(*form); });
                  })
        .thenWhen([&](QWidget& d) { return scanForm(d) != nullptr; },
                  [&](QWidget& dialog) {
                      TImageScanForm* scan = scanForm(dialog);
                      EXPECT_EQ(scan->name->text(), "身份證");
                      // The queued path is what the platform's file dialog returns when
                      // imageButton asks for a file.
                      platform.files.push_back(bmpPath);
                      scan->imageButton->click();
                      EXPECT_EQ(scan->picture().size(), QSize(40, 30));
                      scan->name->setText("身份證 2");
                      pressKey(dialog, Qt::Key_F4);
                  })
        // A name longer than the server stores is named in the dialog, before anything is
        // sent; cancelled, the preview keeps the stored picture.
        .thenWhen([&](QWidget& d) { return customerForm(d) != nullptr && customerForm(d)->grid->cell(2, 1) == "身份證 2"; },
                  [&](QWidget& dialog) {
                      TCustomerForm* form = customerForm(dialog);
                      EXPECT_EQ(form->photo->picture().size(), QSize(40, 30));
                      // The picture file went to the server as JPEG.
                      expectStoredJpeg(connection, form->grid->cell(0, 1), QSize(40, 30));
                      later([form] { form->grid->onDblClick(); });
                  })
        .thenWhen([&](QWidget& d) { return scanForm(d) != nullptr; },
                  [&](QWidget& dialog) {
                      scanForm(dialog)->setPicture(filled(20, 20, Qt::black));
                      // 1100 single-byte letters are 1100 bytes, over the 1024 the message names,
                      // so the dialog shows the message and sends nothing; Escape then cancels it.
                      scanForm(dialog)->name->setText(QString(1100, 'N'));
                      pressKey(dialog, Qt::Key_F4);
                      EXPECT_EQ(platform.messages,
                                QStringList{"文件名稱: 太长, 最多可以储存 1024 字节 (一个中文字占 2 字节), "
                                            "现在有 1100 字节."});
                      pressKey(dialog, Qt::Key_Escape);
                  })
        .thenWhen([&](QWidget& d) { return customerForm(d) != nullptr && !platform.messages.isEmpty(); },
                  [&](QWidget& dialog) {
                      TCustomerForm* form = customerForm(dialog);
                      platform.messages.clear();
                      EXPECT_EQ(form->photo->picture().size(), QSize(40, 30));
                      EXPECT_EQ(form->grid->cell(2, 1), "身份證 2");
                      // The second one removed with "刪除" and its question.
                      form->grid->setRow(2);
                      platform.answers = {true};
                      form->deleteButton->click();
                      EXPECT_EQ(platform.questions, QStringList{"删除 護照?"});
                      ASSERT_EQ(form->grid->rowCount(), 2);
                      EXPECT_EQ(form->grid->cell(2, 1), "身份證 2");
                      EXPECT_EQ(form->photo->picture().size(), QSize(40, 30));
                      later([form] { clickPhoto(*form); });
                  })
        // The last one removed through the dialog's "刪除圖案": one question only.
        .thenWhen([&](QWidget& d) { return scanForm(d) != nullptr; },
                  [&](QWidget& dialog) {
                      // This yes confirms removing the current picture; it is the only question
                      // asked, and the document itself leaves the grid.
                      platform.answers = {true};
                      scanForm(dialog)->deleteImageButton->click();
                  })
        .thenWhen([&](QWidget& d) { return customerForm(d) != nullptr && customerForm(d)->grid->rowCount() == 1; },
                  [&](QWidget& dialog) {
                      TCustomerForm* form = customerForm(dialog);
                      EXPECT_EQ(platform.questions, (QStringList{"删除 護照?", "删除现在图案?"}));
                      EXPECT_TRUE(form->photo->picture().isNull());
                      pressKey(dialog, Qt::Key_Escape);
                  });
    // Runs the modal customer dialog until the script's last step closes it with Escape.
    editCustomer(nullptr, &connection, customerOid);
    EXPECT_TRUE(script.finished());
    // The chosen device was saved in the local database.
    EXPECT_EQ(counter.local.scannerSetup(), "test:0");
    EXPECT_EQ(firstScan.size(), QSize(78, 98));
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();

    // Nothing is left on the server.
    Reply list = connection.call(documentListRequest(customerOid));
    // Both documents were removed on the server, not only in the grid.
    EXPECT_TRUE(readDocumentList(list).rows.empty());
}

// The server drops a client that sends nothing for a minute. While a scan takes longer
// than that, the main window's poll goes on, and the document is stored afterwards on the
// same connection.
TEST(CustomerDocumentsSlow, TheConnectionOutlivesAScanLongerThanAMinute) {
    // The backend sends about 29 lines at a time, each block 0.2 s late: three frames of
    // 3937 lines at 1000 dpi take about 80 seconds.
    SaneTestBackend backend("read-delay true\nread-delay-duration 200000\nthree-pass true\n"
                            "resolution_min 1000.0\nresolution_max 1000.0\n",
                            false);
    ClerkCounter counter;
    ASSERT_GT(counter.customerOid, 0);
    // A stored device means no chooser appears; the scan starts straight from the add.
    counter.local.storeScanner("test:0");
    int polls = 0;
    QTimer poll;
    poll.setInterval(TMainForm::pollInterval);
    // The timer runs inside the modal loops during the scan and counts only the polls the server
    // answered.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (checkMessages(counter.connection, counter.clerkOid).outcome == Reply::Outcome::received) {
            polls++;
        }
    });
    poll.start();
    QElapsedTimer scanning;
    ModalScript script(200000);
    script
        .then([&](QWidget& dialog) {
            scanning.start();
            later([form = customerForm(dialog)] { form->insertButton->click(); });
        })
        .thenWhen([](QWidget& d) { return scanForm(d) != nullptr && !scanForm(d)->picture().isNull(); },
                  [&](QWidget& dialog) {
                      // More than 61 seconds passed, so the scan outlasted the server's one-minute
                      // idle limit.
                      EXPECT_GT(scanning.elapsed(), 61000);
                      scanForm(dialog)->name->setText("身份證");
                      pressKey(dialog, Qt::Key_F4);
                  })
        .thenWhen([](QWidget& d) { return customerForm(d) != nullptr && customerForm(d)->grid->rowCount() == 2; },
                  [](QWidget& dialog) { pressKey(dialog, Qt::Key_Escape); });
    editCustomer(nullptr, &counter.connection, counter.customerOid);
    EXPECT_TRUE(script.finished());
    // At least two answered polls show that the connection was still served while the scan ran.
    EXPECT_GE(polls, 2);
    EXPECT_TRUE(counter.platform.messages.isEmpty()) << counter.platform.messages.join("|").toStdString();
    Reply list = counter.connection.call(documentListRequest(counter.customerOid));
    // The document is stored on the same connection after the long scan.
    EXPECT_EQ(readDocumentList(list).rows.size(), 1u);
}
