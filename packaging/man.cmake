# Writes a man page from a program's --help (and its subcommands' --help).
# cmake -DPROGRAM=path -DNAME=vexa -DSUMMARY=text -DVERSION=5.0.0
#       "-DSUBCOMMANDS=ports;j1939 filter;..." -DOUT=vexa.1 -P man.cmake
# A cross build adds "-DEMULATOR=qemu-aarch64;-L;/usr/aarch64-linux-gnu",
# the command that runs the target's programs.
function(help_of var)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGN} --help RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${err}")
  endif()
  # roff: backslashes escaped, lines that start with '.' or '\'' kept as text.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" upper)
help_of(main)
string(CONCAT page ".TH ${upper} 1 \"\" \"vexa_can_sdk ${VERSION}\" \"User Commands\"\n"
         ".SH NAME\n${NAME} \\- ${SUMMARY}\n.SH DESCRIPTION\n.nf\n${main}.fi\n")
foreach(sub IN LISTS SUBCOMMANDS)
  separate_arguments(words UNIX_COMMAND "${sub}")
  help_of(text ${words})
  string(TOUPPER "${sub}" title)
  string(APPEND page ".SH ${title}\n.nf\n${text}.fi\n")
endforeach()

# The sections that --help does not hold.
if(NAME STREQUAL "vexa")
  string(APPEND page [=[
.SH CONFIGURATION CODES
The numbers that
.B config
sends are the board's own codes: the library and
.B vexa
pass them through unchanged, and the board's firmware gives them their
meaning.  What the library itself does with them:
.TP
.BI "can\-port " "PORT SETTING"
CAN port configuration.  The board numbers its CAN ports 0 and 1 in its
start-up configuration (the library's KQ_VC_Init sends setting 8 to ports 0
and 1 when it opens a board, and again when it closes it) and 1 and 2 for
J1939; setting 3 is the J1939 port configuration, which the library's
vexa_can_sdk_j1939_port_config sends the same way.  The board answers with
an acknowledgement code, printed as
.IR "ack code N" :
0 is success (exit status 0), any other code exit status 1.
.TP
.BI "mode " "TARGET MODE"
Operating mode MODE of TARGET.  The library takes modes 0 to 5, 8 and 9
(6, 7 and above 9 are refused before anything is sent).  An acknowledgement
code other than 0 is a refusal (exit status 1).  After mode 4 or 5 the board
may report an address error within 15 s, which is a refusal too; these two
take about 15 s.
.TP
.BI "uart " CODE
The board's UART speed code.  It is written without an answer: the exit
status is 0 once the command is sent.  The host's own speed is
.BR \-\-baud ;
after a change, open the board at its new speed.
.TP
.BR save " [\fICODE\fR]"
Stores the board's configuration; CODE (default 1) goes to the board.  It
ends when the board's traffic has been taken in (up to about 10 s).
.TP
.B reset
Resets the board; ends as save does.
.SH EXIT STATUS
.TP
.B 0
Success.
.TP
.B 1
A failure: the device did not open or is in use, the board did not answer,
a request failed or was refused, the board went away, or what a subcommand
waits for did not come
.RB ( "dump \-n" " with fewer messages within " \-\-seconds ,
.B j1939 faults
without a DM1,
.B j1939 vin
without a VIN).
.TP
.B 2
Bad arguments, or a number out of its range; nothing was sent.
.TP
.B 130
Ended by Ctrl-C (SIGINT); a subcommand that reports only at its end prints
nothing then.  SIGTERM ends it with 143.
.SH FILES
.TP
.I /usr/lib/udev/rules.d/60\-vexa\-can\-sdk.rules
lets the dialout group open the board's ports and sets an FTDI bridge's
latency timer to 1 ms.
.SH EXAMPLES
Against the simulator, which prints its device (here /dev/pts/5):
.PP
.nf
.RS
vexa\-sim \-\-vehicle &
vexa info \-\-port /dev/pts/5
vexa dump \-\-port /dev/pts/5 \-ta 123:7FF
vexa dump \-\-port /dev/pts/5 \-n 100 \-\-seconds 5 \-l drive.log
vexa send \-\-port /dev/pts/5 123#DEADBEEF 18FEF100#FF0011
vexa obd \-\-port /dev/pts/5 \-\-pid 0x0C \-\-json
vexa monitor \-\-port /dev/pts/5
vexa config can\-port 1 8 \-\-port /dev/pts/5
vexa bridge slcan \-\-port /dev/ttyUSB0 \-\-link /dev/vexa\-slcan0 &
slcand \-o \-c \-s6 vexa\-slcan0 can0 && ip link set can0 up
vexa bridge socketcand \-\-port /dev/ttyUSB0 \-\-listen 127.0.0.1:29536
systemctl start vexa\-bridge@ttyUSB0
.RE
.fi
.PP
A truck's parameters, faults and VIN:
.PP
.nf
.RS
vexa\-sim \-\-truck &
vexa j1939 dump \-\-decode \-\-port /dev/pts/5
vexa j1939 faults \-\-seconds 3 \-\-json \-\-port /dev/pts/5
vexa j1939 vin \-\-port /dev/pts/5
.RE
.fi
.PP
The first board that port discovery finds, without
.BR \-\-port :
.PP
.nf
.RS
vexa ports
vexa dump \-\-j1939
.RE
.fi
.SH SEE ALSO
.BR vexa\-sim (1),
.BR candump (1),
.BR cansend (1),
.BR cansniffer (1),
.BR slcand (8),
.BR udev (7);
the README and docs/guide.md of vexa_can_sdk, and the header vexa_can_sdk.h.
]=])
elseif(NAME STREQUAL "vexa-sim")
  string(APPEND page [=[
.SH EXIT STATUS
.TP
.B 0
Stopped by SIGINT or SIGTERM (without
.BR \-\-run ).
.TP
.I status
With
.BR \-\-run :
the program's exit status (128 + N when signal N ended it, or ended the
simulator while the program ran; 127 when it could not be started).
.TP
.B 1
The pseudo-terminal could not be made.
.TP
.B 2
Bad options, or a replay log that cannot be read or played.
.SH EXAMPLES
.nf
.RS
vexa\-sim \-\-vehicle \-\-run vexa dump \-n 5 \-\-port {}
vexa\-sim \-\-truck &
vexa\-sim \-\-echo \-\-fw 5.1.0.0.2
vexa\-sim \-\-replay drive.log \-\-replay\-speed 2
vexa\-sim \-\-unsolicited 0x81 \-\-rate 100
.RE
.fi
.SH SEE ALSO
.BR vexa (1),
.BR canplayer (1),
.BR pty (7)
]=])
endif()
file(WRITE ${OUT} "${page}")
