<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>GraphicsButton</name>
    <message>
        <source>点击开始投屏</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>正在投屏</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>点击结束投屏</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>退出
全屏</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>开启
全屏</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>退出</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>设置</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
