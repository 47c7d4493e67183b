#include "art.h"

#include <QImageReader>

namespace velmora {

QPixmap resourcePng(const QString& path)
{
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

QIcon programIcon()
{
    QIcon icon;
    for (int size : {32, 48, 64, 128})
        icon.addPixmap(resourcePng(QStringLiteral(":/velmora/velmora-%1.png").arg(size)));
    return icon;
}

}  // namespace velmora
