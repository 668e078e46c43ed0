# cmake -DIN=<file> -DOUT=<file> -P CrlfText.cmake: copies a text file with CR LF line ends.
file(READ "${IN}" content)
string(REPLACE "\r\n" "\n" content "${content}")
string(REPLACE "\n" "\r\n" content "${content}")
file(WRITE "${OUT}" "${content}")
