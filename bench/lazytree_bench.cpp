// Times the tree operations on large folders: expanding a folder of 100,000 children, ticking and
// unticking it, reading the selection of a tree with 200,000 created items, and preparing a restore
// of 199,998 files ticked one by one.

#include "desktop/application.h"
#include "engine/apirestic.h"
#include "engine/includefile.h"
#include "restore/qlazytreewidget.h"
#include "restore/restoreplan.h"

#include <QElapsedTimer>

#include <cstdio>

namespace {
double seconds(QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

QTreeWidgetItem* child_named(QTreeWidgetItem* parent, const QString& path)
{
    for (int i = 0; i < parent->childCount(); ++i)
        if (parent->child(i)->whatsThis(0) == path)
            return parent->child(i);
    return nullptr;
}
} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application application(argv[0]);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;

    ChildrenMapBuilder builder;
    for (const char* folder : {"/big", "/big2"}) {
        for (int i = 0; i < count; ++i) {
            const std::string line =
                std::string("{\"path\":\"") + folder + "/file " + std::to_string(i) + ".txt\"}";
            builder.add_line(line.data(), line.size());
        }
    }
    SharedSnapshotIndex map = index_of_map(*builder.finish());

    QLazyTreeWidget tree;
    tree.resize(500, 400);
    tree.show();
    tree.initialize(map, QStringLiteral("bench"));
    QTreeWidgetItem* root = tree.topLevelItem(0);
    tree.expandItem(root);
    QTreeWidgetItem* big = child_named(root, QStringLiteral("/big"));
    QTreeWidgetItem* big2 = child_named(root, QStringLiteral("/big2"));

    QElapsedTimer timer;
    timer.start();
    tree.expandItem(big);
    QCoreApplication::processEvents();
    tree.viewport()->repaint(); // the expansion is done when it is on screen
    const double expand = seconds(timer);

    timer.restart();
    big->setCheckState(0, Qt::Checked);
    QCoreApplication::processEvents();
    const double tick = seconds(timer);

    timer.restart();
    big->setCheckState(0, Qt::Unchecked);
    QCoreApplication::processEvents();
    const double untick = seconds(timer);
    timer.restart();
    big->setCheckState(0, Qt::Checked);
    QCoreApplication::processEvents();
    std::printf("second tick %.3f\n", seconds(timer));
    big->setCheckState(0, Qt::Unchecked);

    tree.expandItem(big2);
    root->setCheckState(0, Qt::Checked);
    QCoreApplication::processEvents();
    timer.restart();
    const QStringList selected = get_selected_nodes(&tree);
    const double selection = seconds(timer);

    // From "Restore To" to the first engine run with 199,998 files ticked one by one (each big folder
    // ticked, then one of its files unticked, so that no folder stands for its files): the selection,
    // the outermost paths, their split into runs and the first run's command line, which is all the
    // client works out before it starts the engine.
    root->setCheckState(0, Qt::Unchecked);
    for (QTreeWidgetItem* folder : {big, big2}) {
        folder->setCheckState(0, Qt::Checked);
        folder->child(0)->setCheckState(0, Qt::Unchecked);
    }
    QCoreApplication::processEvents();
    timer.restart();
    const QStringList ticked = get_selected_nodes(&tree);
    const QStringList filters = restore_filter_paths(ticked);
    const QString snapshot(64, QLatin1Char('f'));
    const QString target = QStringLiteral("/home/user/restored");
    const QByteArray include_file = include_file_text(filters, current_os());
    const QStringList arguments =
        restore_arguments(snapshot, target, QStringLiteral("/tmp/paths.txt"), EngineSettings());
    const double restore_start = seconds(timer);

    std::printf(
        "expand %.3f tick %.3f untick %.3f selection %.3f selected %lld restore_start %.3f filters %lld "
        "include_file_bytes %lld arguments %lld\n",
        expand, tick, untick, selection, static_cast<long long>(selected.size()), restore_start,
        static_cast<long long>(filters.size()), static_cast<long long>(include_file.size()),
        static_cast<long long>(arguments.size()));
    return 0;
}
