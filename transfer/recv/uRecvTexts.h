#pragma once
// The receiving engine's fixed log and trace lines, kept in one place so that every unit
// writes them byte for byte alike. printf-style ones say so by their %d and %s.
namespace kastrel::server::texts {

inline constexpr const char* ACCEPT_BEGIN = "TAcptThread.Create Begin";
inline constexpr const char* ACCEPT_END = "TAcptThread.Create End";
inline constexpr const char* ACCEPT_DIED = "监听线程意外退出";
inline constexpr const char* SOCKET_FAILED = "创建套接字失败，错误代码：%d";
inline constexpr const char* BIND_FAILED = "绑定TCP端口 %d 失败，错误代码：%d";
inline constexpr const char* LISTEN_FAILED = "在TCP端口 %d 监听失败，错误代码：%d";
inline constexpr const char* CLIENT_CREATED = "创建客户端";
inline constexpr const char* CLIENT_DELETED = "删除客户端";
inline constexpr const char* CLOSE_CLIENT = "CloseClient";
inline constexpr const char* WAIT_ERROR = "SOCKET_ERROR错误";
inline constexpr const char* RECV_ERROR = "Recv错误";
inline constexpr const char* KEEPALIVE_FAILED = "SOCKET_ERROR or RetSend=0 错误";
inline constexpr const char* HEADER_FAILED = "接收包头失败";
inline constexpr const char* BODY_FAILED = "接收包体失败";
inline constexpr const char* COMMAND_MARK = ">>>>>>>>>>>>>>>>>";
inline constexpr const char* FILE_CREATE_FAILED = "FileCreate失败：%d   %s";
inline constexpr const char* FILE_WRITE_FAILED = "FileWrite失败：%d   %s";
inline constexpr const char* END_REPLY_RESULT = "发送写文件成功命令返回码：";
inline constexpr const char* END_REPLY_FAILED = "发送写文件成功命令失败：%d";
inline constexpr const char* COMPARE_PATH = "文件地址：";
inline constexpr const char* COMPARE_FAILED = "文件对比发送失败：%d   %s";
inline constexpr const char* RECV_WAIT_ERROR = "Recv失败返回值-1";
inline constexpr const char* RECV_KEEPALIVE_ERROR = "Recv失败返回值-2";
inline constexpr const char* RECV_FAILED = "Recv失败返回值-3";
inline constexpr const char* SEND_FAILED = "Errot";

} // namespace kastrel::server::texts
