/*
 * Builds paths to data files under the installed share directory, or under the current directory
 * when that one is absent; whether the file itself exists is not checked.
 */
#include "gui/resources.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tamrixisp {
namespace {

QString package_data_dir() {
    // A program in /usr/bin gives /usr/share/tamrixisp.
    const QFileInfo dir(QCoreApplication::applicationDirPath() + "/../share/tamrixisp");
    return dir.isDir() ? dir.canonicalFilePath() : QString();
}

}  // namespace

std::string resource_path(const std::string& relative_path) {
    QString dir = package_data_dir();
    if (dir.isEmpty()) dir = QDir::currentPath();
    return (dir + "/" + QString::fromStdString(relative_path)).toStdString();
}

}  // namespace tamrixisp
