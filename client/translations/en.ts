<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>ConfigWindow</name>
    <message>
        <source>Config</source>
        <translation>Config</translation>
    </message>
    <message>
        <source>配 置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>投屏模式</source>
        <translation>Mirroring mode</translation>
    </message>
    <message>
        <source>截屏设置</source>
        <translation>Capture</translation>
    </message>
    <message>
        <source>音频设备</source>
        <translation>Audio device</translation>
    </message>
    <message>
        <source>切换分屏</source>
        <translation>Screen</translation>
    </message>
    <message>
        <source>办公模式</source>
        <translation>Office</translation>
    </message>
    <message>
        <source>影音模式</source>
        <translation>Video</translation>
    </message>
    <message>
        <source>性能模式</source>
        <translation>Performance</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>默认播放设备</source>
        <translation>Default playback device</translation>
    </message>
    <message>
        <source>默认录制设备</source>
        <translation>Default recording device</translation>
    </message>
    <message>
        <source>默认通信设备</source>
        <translation>Default communication device</translation>
    </message>
    <message>
        <source>显示器</source>
        <translation>Screen</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>unknown error</translation>
    </message>
    <message>
        <source>无法读取投屏配置文件。
%1</source>
        <translation>The mirroring profile cannot be read.
%1</translation>
    </message>
    <message>
        <source>文档、幻灯片和表格：小字清晰，帧率较低</source>
        <translation>Documents, slides, spreadsheets: sharp small text, fewer frames</translation>
    </message>
    <message>
        <source>视频和动画：动作流畅，画质与流量均衡</source>
        <translation>Video and animation: smooth motion, balanced quality and traffic</translation>
    </message>
    <message>
        <source>游戏和快速画面：帧率最高，需要较快的电脑和网络</source>
        <translation>Games and fast pictures: most frames, needs a fast computer and network</translation>
    </message>
    <message>
        <source>整个屏幕（模式1）</source>
        <translation>Whole screen (mode 1)</translation>
    </message>
    <message>
        <source>每帧截取整个屏幕：画面总是完整，处理器占用较高</source>
        <translation>Captures the whole screen each frame: always complete, more processor time</translation>
    </message>
    <message>
        <source>仅变化区域（模式2）</source>
        <translation>Changed areas only (mode 2)</translation>
    </message>
    <message>
        <source>只截取有变化的区域：静止画面更省资源，个别程序的画面可能更新不及时</source>
        <translation>Captures only what changed: cheaper on a still screen; some programs may update late</translation>
    </message>
    <message>
        <source>共享内容</source>
        <translation>Share</translation>
    </message>
    <message>
        <source>整个屏幕</source>
        <translation>The whole screen</translation>
    </message>
    <message>
        <source>桌面上的一切都显示在主机上</source>
        <translation>Everything on the desktop shows on the box</translation>
    </message>
    <message>
        <source>一个窗口</source>
        <translation>One window</translation>
    </message>
    <message>
        <source>每次投屏时选择一个窗口（点击它，或在桌面的共享对话框中选择），主机只显示这个窗口</source>
        <translation>Pick one window at each start (click on it, or choose it in the desktop&apos;s share dialog): the box shows only that window</translation>
    </message>
</context>
<context>
    <name>GraphicsButton</name>
    <message>
        <source>点击开始投屏</source>
        <translation>Start mirroring</translation>
    </message>
    <message>
        <source>正在投屏</source>
        <translation>Mirroring</translation>
    </message>
    <message>
        <source>点击结束投屏</source>
        <translation>Stop mirroring</translation>
    </message>
    <message>
        <source>退出
全屏</source>
        <translation>Exit
full
screen</translation>
    </message>
    <message>
        <source>开启
全屏</source>
        <translation>Full
screen</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Setup</translation>
    </message>
    <message>
        <source>正在连接…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <source>正在重新连接…</source>
        <translation>Reconnecting…</translation>
    </message>
</context>
<context>
    <name>HistoryPanel</name>
    <message>
        <source>历史保存主机</source>
        <translation>Saved boxes</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>请选择主机</source>
        <translation>Choose a box</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>unknown error</translation>
    </message>
    <message>
        <source>投屏失败，请检查主机状态。</source>
        <translation>Mirroring failed. Please check the box.</translation>
    </message>
    <message>
        <source>主机地址无效。</source>
        <translation>The box address is not valid.</translation>
    </message>
    <message>
        <source>屏幕已满，请稍后再试</source>
        <translation>The box’s screen is full. Please try again later.</translation>
    </message>
    <message>
        <source>与Tavo连接中断</source>
        <translation>The connection to the Tavo box was lost.</translation>
    </message>
    <message>
        <source>Tavo主机已结束投屏</source>
        <translation>The box ended the mirroring.</translation>
    </message>
    <message>
        <source>屏幕共享被拒绝，未能投屏。</source>
        <translation>The screen share was refused: nothing is mirrored.</translation>
    </message>
    <message>
        <source>投屏失败：无法获取屏幕画面。</source>
        <translation>Mirroring failed: the screen could not be captured.</translation>
    </message>
    <message>
        <source>桌面没有发送屏幕画面。</source>
        <translation>The desktop sends no picture of the screen</translation>
    </message>
    <message>
        <source>屏幕共享已结束。</source>
        <translation>The screen share has ended.</translation>
    </message>
    <message>
        <source>无法读取投屏配置文件。
%1

查找位置：%2
请通过 tavo-client 启动程序（桌面菜单中的 TavoClient），它会在数据文件夹中准备好配置文件。</source>
        <translation>The mirroring profile cannot be read.
%1

Looked for: %2
Start the program with tavo-client (TavoClient in the desktop menu), which prepares the profile in its data folder.</translation>
    </message>
    <message>
        <source>无法解析主机名“%1”</source>
        <translation>Cannot find the host “%1”</translation>
    </message>
    <message>
        <source>显示窗口</source>
        <translation>Show window</translation>
    </message>
    <message>
        <source>开始投屏</source>
        <translation>Start mirroring</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>TavoClient：正在投屏</source>
        <translation>TavoClient: mirroring</translation>
    </message>
    <message>
        <source>TavoClient：正在重新连接…</source>
        <translation>TavoClient: reconnecting…</translation>
    </message>
    <message>
        <source>结束投屏</source>
        <translation>Stop mirroring</translation>
    </message>
    <message>
        <source>主机“%1”的软件版本为 %2，本程序适用于 %3。
投屏可能仍可进行；如画面或声音出现问题，请将主机或本程序更新到相同版本。</source>
        <translation>The box “%1” runs version %2; this program is made for version %3.
Mirroring may still work. If the picture or the sound fails, update the box or this program to the same version.</translation>
    </message>
    <message>
        <source>%1 上没有主机应答</source>
        <translation>No box answered at %1</translation>
    </message>
    <message>
        <source>无声音：设置中的音频设备为“无”</source>
        <translation>No sound: audio device set to “None”</translation>
    </message>
    <message>
        <source>无声音：该主机不接收声音</source>
        <translation>No sound: this box takes none</translation>
    </message>
    <message>
        <source>无声音：无法录制声音（声音服务未运行？）</source>
        <translation>No sound: capture failed (no sound server?)</translation>
    </message>
    <message>
        <source>已取消屏幕共享，未投屏。</source>
        <translation>Screen share cancelled: nothing is mirrored.</translation>
    </message>
    <message>
        <source>桌面允许了屏幕共享，但没有提供屏幕画面，未能投屏。请重试；如仍不行，请重新登录桌面。</source>
        <translation>The desktop allowed the screen share but gave no picture of the screen: nothing is mirrored. Try again; if it persists, log in to the desktop again.</translation>
    </message>
    <message>
        <source>未知</source>
        <translation>unknown</translation>
    </message>
    <message>
        <source>此桌面（%1）没有屏幕共享服务，无法投屏。请安装软件包 %2，然后重新登录。</source>
        <translation>This desktop (%1) has no screen-share service: nothing can be mirrored. Install the package %2, then log in again.</translation>
    </message>
    <message>
        <source>此桌面（%1）没有屏幕共享服务，无法投屏。请安装适合此桌面的屏幕共享门户后端（GNOME：xdg-desktop-portal-gnome，KDE：xdg-desktop-portal-kde，sway 等 wlroots 桌面：xdg-desktop-portal-wlr），然后重新登录。</source>
        <translation>This desktop (%1) has no screen-share service: nothing can be mirrored. Install its screen-share portal backend (GNOME: xdg-desktop-portal-gnome, KDE: xdg-desktop-portal-kde, sway and other wlroots desktops: xdg-desktop-portal-wlr), then log in again.</translation>
    </message>
</context>
<context>
    <name>ServerInfoWindow</name>
    <message>
        <source>主机详细信息</source>
        <translation>Box details</translation>
    </message>
    <message>
        <source>主机名:</source>
        <translation>Name:</translation>
    </message>
    <message>
        <source>IP地址:</source>
        <translation>IP:</translation>
    </message>
    <message>
        <source>序列号:</source>
        <translation>Serial:</translation>
    </message>
    <message>
        <source>删除主机</source>
        <translation>Delete</translation>
    </message>
</context>
<context>
    <name>ServerPanel</name>
    <message>
        <source>选择主机</source>
        <translation>Choose a box</translation>
    </message>
    <message>
        <source>正在搜索主机…</source>
        <translation>Searching for boxes…</translation>
    </message>
    <message>
        <source>未找到主机</source>
        <translation>No box found</translation>
    </message>
    <message>
        <source>请检查：
• 电脑和主机在同一网络中：访客网络或开启了“客户端隔离”的 Wi-Fi 会阻止搜索。
• 防火墙放行主机的 UDP 8089 端口和本机的 UDP 8345 端口。
也可以直接输入主机的地址：</source>
        <translation>Check that:
• this computer and the box are on the same network: a guest network or a Wi-Fi with client isolation blocks the search.
• the firewall lets in UDP 8089 on the box and UDP 8345 on this computer.
Or type the box&apos;s address:</translation>
    </message>
    <message>
        <source>按地址添加</source>
        <translation>Add by address</translation>
    </message>
</context>
<context>
    <name>ServerPanelMenu</name>
    <message>
        <source>历史保存主机</source>
        <translation>Saved boxes</translation>
    </message>
    <message>
        <source>手动添加主机</source>
        <translation>Add by address</translation>
    </message>
</context>
<context>
    <name>SetupWindow</name>
    <message>
        <source>手动添加主机</source>
        <translation>Add by address</translation>
    </message>
    <message>
        <source>请输入主机地址</source>
        <translation>Enter an address</translation>
    </message>
    <message>
        <source>端口无效</source>
        <translation>Invalid port</translation>
    </message>
    <message>
        <source>主机地址无效</source>
        <translation>Invalid address</translation>
    </message>
    <message>
        <source>主机地址过长</source>
        <translation>Address too long</translation>
    </message>
    <message>
        <source>查找</source>
        <translation>Find</translation>
    </message>
    <message>
        <source>正在查找 %1 上的主机…</source>
        <translation>Looking for a box at %1…</translation>
    </message>
</context>
</TS>
