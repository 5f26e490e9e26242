/*
 * Checks the application object's settings, the request for screen scaling, and how images are
 * loaded and resized. The slots don't depend on each other; they share only the Application built
 * in main(), which must exist before any pixmap is made.
 */
#include "desktop/application.h"
#include "foundation/assets.h"
#include "platform/lifecycle.h"
#include "widgets/guiutil.h"

#include <QStyle>
#include <QtTest>

// Runs with its own Application object instead of QTEST_MAIN's, as the program does.
class TestApplication : public QObject
{
    Q_OBJECT
private slots:
    void application_object()
    {
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        // main() hands over argv[0] alone, so this stays 1 whatever options the test run is given.
        QCOMPARE(QApplication::arguments().size(), 1);
    }

    void screen_scaling_is_asked_for()
    {
        // Cleared first, so that a value from the environment can't pass for the one set by the
        // call.
        qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
        init_application_properties();
        QCOMPARE(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), QByteArray("1"));
    }

    // QtTest pairs this with the slot of the same name without "_data" and runs that once per row.
    void pixmaps_are_scaled_exactly_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("square") << 64 << 64;
        // Together with the square row this rules out keeping the proportions: no single image
        // fits both 1:1 and 4:1.
        QTest::newRow("stretched") << 120 << 30;
        QTest::newRow("tiny") << 1 << 1;
    }
    void pixmaps_are_scaled_exactly()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        const QPixmap pixmap = get_pixmap(LOGO_PATH(), width, height);
        QCOMPARE(pixmap.size(), QSize(width, height));
    }

    void every_named_image_loads()
    {
        for (const QString& path :
             {LOGO_PATH(), LOGO_PADDED_WHITE(), LOGO_PADDED_BLACK(), CHECK_PATH(), COMPUTER_PATH(),
              ARROW_PATH(), CLOUD_PATH(), FOLDER_PATH(), FULL_DISK_SCREENSHOT_PATH()})
            QVERIFY2(!QPixmap(path).isNull(), qPrintable(path));
    }

    void a_missing_image_is_an_empty_pixmap()
    {
        QVERIFY(get_pixmap(QStringLiteral("/nonexistent/x.png"), 10, 10).isNull());
    }
};

int main(int argc, char** argv)
{
    Application application(argv[0]);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_application.moc"
