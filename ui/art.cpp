#include "art.h"

#include <QIconEngine>
#include <QImageReader>
#include <QPainter>

#include <array>

namespace velmora {

namespace {

// The icon's renditions, each decoded when something first asks for it: offscreen and on
// Wayland nobody does, on X the window's first showing does.
class ProgramIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        // The smallest rendition that is large enough, else the largest, as QIcon picks them.
        std::size_t i = 0;
        while (i + 1 < sizes.size() && (sizes[i] < size.width() || sizes[i] < size.height()))
            ++i;
        if (decoded[i].isNull())
            decoded[i] = resourcePng(QStringLiteral(":/velmora/velmora-%1.png").arg(sizes[i]));
        return decoded[i].width() > size.width() || decoded[i].height() > size.height()
            ? decoded[i].scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            : decoded[i];
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return pixmap(size, mode, state).size();
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> all;
        for (int s : sizes)
            all.append(QSize(s, s));
        return all;
    }
    QIconEngine* clone() const override { return new ProgramIconEngine(*this); }
    QString key() const override { return QStringLiteral("velmora-program-icon"); }

private:
    static constexpr std::array<int, 4> sizes{32, 48, 64, 128};
    std::array<QPixmap, 4> decoded;
};

}  // namespace

QPixmap resourcePng(const QString& path)
{
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

QIcon programIcon() { return QIcon(new ProgramIconEngine); }

}  // namespace velmora
