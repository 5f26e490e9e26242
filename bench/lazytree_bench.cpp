// Times the tree operations on large folders: expanding a folder of 100,000 children, ticking and
// unticking it, and reading the selection of a tree with 200,000 created items.

#include "desktop/application.h"
#include "restore/qlazytreewidget.h"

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
    std::shared_ptr<const ChildrenMap> map = builder.finish();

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

    std::printf("expand %.3f tick %.3f untick %.3f selection %.3f selected %lld\n", expand, tick, untick,
                selection, static_cast<long long>(selected.size()));
    return 0;
}
