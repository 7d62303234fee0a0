ANSWER 22:00-06:00 1.09:00-5.18:00
MailBOX (xH)2:* = boxes 2:5020/1 |x
connect 2400 CONNECT,1,2,3,4,5,6
Highlight err 0C|t
PORT 1
