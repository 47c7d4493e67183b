#pragma once

#include "boards/relayboard.h"
#include "relayoutput.h"

#include <QMainWindow>

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>

class QAction;
class QMenu;
class QMenuBar;
class QTimer;
class QToolButton;

namespace velmora {

class Shape;
class TForm2;

// The main window: eight channels side by side, each an indicator above a toggle button, and
// "All ON" / "All OFF" at the right end. A channel's state is its button's caption: "ON" means
// the channel is off (the caption names what the next click does).
class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // lpt1Address and lpt2Address: the ports behind the menu's "LPT 1" and "LPT 2".
    explicit TForm1(RelayOutput& relays, int lpt1Address = Lpt1Address, int lpt2Address = Lpt2Address,
                    QWidget* parent = nullptr);

    // Shares the port with other programs: shows what the port holds (read at start, when the
    // port is changed, and twice a second) and switches a channel by a read-modify-write of that
    // channel alone. "All ON" and "All OFF" still write all eight. Writes nothing on its own.
    void setFollowing(bool following);
    static constexpr int FollowIntervalMs = 500;

    void setAboutDialog(TForm2* about) { m_about = about; }

    // What the window is told of the board behind an address (the menu's LPT 1 and LPT 2), where it
    // is no parallel port: a board with fewer channels shows those alone (the others hidden, the
    // layout kept) and All ON / All OFF switch those alone; channels and menu items tell the
    // board's title in their tips, and a simulated board says so there. Asked whenever a port is
    // chosen and after every transfer, since a board may tell its channels only once found.
    using BoardLookup = std::function<std::optional<BoardInfo>(int address)>;
    void setBoards(BoardLookup lookup);

    void FormShow();
    void SpeedButtonClick(int channel);  // SpeedButton1 to SpeedButton8
    void SpeedButton9Click();
    void SpeedButton10Click();
    void Exit1Click();
    void LPT11Click();
    void LPT21Click();
    void About1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void switchAll(bool on);
    void followPort();
    void showByte(int byte);
    void showBoard();
    int channelCount() const;
    void report(const PortResult& result);
    void centreOnScreen();

    RelayOutput& m_relays;
    const int m_lpt1Address;
    const int m_lpt2Address;
    TForm2* m_about = nullptr;
    bool m_shown = false;
    bool m_following = false;
    QTimer* m_followTimer = nullptr;
    BoardLookup m_boards;

    std::array<QToolButton*, 10> m_speedButtons{};  // SpeedButton1 .. SpeedButton10
    std::array<Shape*, ChannelCount> m_shapes{};      // Shape1 .. Shape8
    QMenuBar* MainMenu1 = nullptr;
    QAction* Exit1 = nullptr;
    QMenu* Help1 = nullptr;
    QAction* About1 = nullptr;
    QMenu* Settings1 = nullptr;
    QAction* LPT11 = nullptr;
    QAction* LPT21 = nullptr;

    // Failures already shown in a dialog: (address, kind, reason), until that port works again.
    std::set<std::tuple<int, PortErrorKind, std::string>> m_reported;
};

}  // namespace velmora
