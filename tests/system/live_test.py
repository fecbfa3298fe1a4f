#!/usr/bin/env python3
"""System tests of boardsim as one debugs and talks to it: the real gdb-multiarch in batch mode
against the real firmware over --gdb, the console on a pseudo-terminal read as a terminal program
reads it (pyserial, picocom), and --realtime pacing.

Usage: live_test.py BOARDSIM FIRMWARE_ELF IMAGES_DIR [unittest options]
Every wait is bounded: a process that outlives its time is killed and the test fails.
"""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BOARDSIM, FIRMWARE, IMAGES = sys.argv[1:4]
del sys.argv[1:4]
GDB = shutil.which('gdb-multiarch')

SRAM = (0x2000_0000, 0x2000_C000)
XPSR_THUMB = 1 << 24


class Boardsim:
    """boardsim in the background; stderr read line by line, stdout to a file."""

    def __init__(self, *args, image=FIRMWARE):
        self.out = tempfile.TemporaryFile(mode='w+')
        self.proc = subprocess.Popen([BOARDSIM, image, *args], stdout=self.out, stderr=subprocess.PIPE, text=True)
        self.err_lines = []
        self._cv = threading.Condition()
        self._eof = False
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stderr:
            with self._cv:
                self.err_lines.append(line)
                self._cv.notify_all()
        with self._cv:
            self._eof = True
            self._cv.notify_all()

    def wait_for(self, pattern, timeout=10):
        """The first match of `pattern` in stderr, waiting at most `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.err_lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                if time.monotonic() > deadline or self._eof:
                    raise AssertionError('boardsim never printed %r; stderr:\n%s' % (pattern, ''.join(self.err_lines)))
                self._cv.wait(0.2)

    def port(self):
        return int(self.wait_for(r'listening on 127\.0\.0\.1:(\d+)').group(1))

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError('boardsim did not end within %d s; stderr:\n%s' % (timeout, self.stderr()))
        time.sleep(0.05)  # the drain thread's last lines
        self.out.seek(0)
        return self.proc.returncode, self.out.read()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def stderr(self):
        with self._cv:
            return ''.join(self.err_lines)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def gdb(port, *commands, elf=FIRMWARE, timeout=60):
    args = [GDB, '-q', '-batch', '-nx', elf, '-ex', 'target remote 127.0.0.1:%d' % port]
    for c in commands:
        args += ['-ex', c]
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return r.stdout + r.stderr


def value_after(text, label):
    """The number gdb printed after `label` (hex or decimal)."""
    m = re.search(re.escape(label) + r'\s*(0x[0-9a-fA-F]+|\d+)', text)
    if not m:
        raise AssertionError('no %r in gdb output:\n%s' % (label, text))
    return int(m.group(1), 0)


# A breakpoint on the driver's TX/RX switch taken only once the payload holds text: the send.
SEND_BREAK = "break 'HAL_nRF24L01P_TXRX.constprop.0' if ((char*)&TXData)[7] != 0"


@unittest.skipUnless(GDB, 'gdb-multiarch is not installed (scripts/setup.sh installs it)')
class Debugging(unittest.TestCase):
    def test_session_on_the_firmware(self):
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '2.5') as sim:
            out = gdb(sim.port(),
                      'info registers', 'break main', 'continue',
                      'echo @main\\n', 'info registers xpsr sp', 'p/x $xpsr', 'p/x $sp',
                      'info all-registers', 'p $s0',
                      SEND_BREAK, 'continue', 'echo @send\\n', 'x/s &TXData', 'monitor time',
                      'delete', 'watch *(unsigned*)&uwTick', 'continue', 'delete',
                      'echo @tdr\\n', 'monitor reset halt', 'watch *(unsigned char*)0x40004428', 'continue', 'delete',
                      'monitor stats', 'detach')
            code, console = sim.finish()
        self.assertRegex(out, r'Breakpoint 1, 0x[0-9a-f]+ in main \(\)')
        at_main = out[out.index('@main'):]
        xpsr = value_after(at_main, '$1 =')
        sp = value_after(at_main, '$2 =')
        self.assertTrue(xpsr & XPSR_THUMB, 'xPSR 0x%x without the Thumb bit' % xpsr)
        self.assertEqual(xpsr & 0x1FF, 0, 'main runs in thread mode (IPSR 0)')
        self.assertTrue(SRAM[0] <= sp < SRAM[1] and sp % 4 == 0, 'SP 0x%x' % sp)
        for reg in ('r12', 'xpsr', 'd15', 'fpscr', 's31', 'msp', 'psp', 'primask', 'basepri', 'faultmask', 'control'):
            self.assertRegex(out, r'(?m)^%s\s' % reg, 'info all-registers lacks ' + reg)
        self.assertRegex(out, r'\$3 = 0\b', 'p $s0')
        # The payload at the send is the text the console printed between the asterisks.
        at_send = out[out.index('@send'):]
        payload = re.search(r'<TXData>:\s+"([^"]*)"', at_send).group(1)
        self.assertEqual(len(payload), 8)
        self.assertIn('Temperature:  *%s* degres' % payload, console)
        t = float(re.search(r'simulated time ([0-9.]+) s', at_send).group(1))
        self.assertTrue(0 < t < 1.0, 'the first send is in the first second, not at %f s' % t)
        old = value_after(at_send, 'Old value =')
        new = value_after(at_send, 'New value =')
        self.assertEqual(new, old + 1, 'uwTick counts milliseconds')
        # A watchpoint on a register: USART2's TDR, written first with the first console byte.
        self.assertIn("New value = 110 'n'", out[out.index('@tdr'):])
        self.assertRegex(out, r'simulated [0-9.]+ s, \d+ instructions')
        self.assertIn('[Inferior 1 (Remote target) detached]', out)
        # Detached, the run went on to its end.
        self.assertEqual(code, 0, sim.stderr())
        self.assertGreaterEqual(console.count('Data sent!'), 3, console)
        self.assertIn('debugger detached; the run goes on', sim.stderr())

    def test_step_over_a_call(self):
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '1') as sim:
            port = sim.port()
            listing = gdb(port, 'break main', 'continue', 'x/80i $pc', 'detach')
        calls = re.findall(r'(0x[0-9a-f]+) <main\+\d+>:\s+bl\s', listing)
        self.assertTrue(calls, listing)
        call = int(calls[0], 16)
        after = int(re.search(r'0x%x <main\+\d+>:[^\n]*\n\s*(0x[0-9a-f]+)' % call, listing).group(1), 16)
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '1') as sim:
            # A hardware breakpoint (Z1) this time.
            out = gdb(sim.port(), 'hbreak *0x%x' % call, 'continue', 'nexti', 'p/x $pc', 'stepi', 'p/x $pc', 'detach')
            code, _ = sim.finish()
        self.assertIn('Hardware assisted breakpoint 1 at 0x%x' % call, out)
        self.assertRegex(out, r'Breakpoint 1, 0x0*%x in main' % call)
        self.assertEqual(value_after(out, '$1 ='), after, 'nexti runs the whole call and stops after it\n' + out)
        self.assertNotEqual(value_after(out, '$2 ='), after, 'stepi moves on one instruction')
        self.assertEqual(code, 0)

    def test_stops_and_continues_keep_the_run_exact(self):
        def run(with_debugger):
            with tempfile.TemporaryDirectory() as d:
                spi = os.path.join(d, 'spi.log')
                args = ['--seconds', '2.2', '--timestamps', '--stats', '--spi-log', spi]
                with Boardsim(*(['--gdb', '0', '--gdb-wait'] if with_debugger else []), *args) as sim:
                    if with_debugger:
                        out = gdb(sim.port(), 'break main', SEND_BREAK, 'continue', 'continue', 'continue',
                                  'watch *(unsigned*)&uwTick', 'continue', 'continue', 'delete',
                                  'rwatch *(unsigned*)0x4001300c', 'continue', 'delete',  # SPI1 DR read
                                  'awatch *(unsigned*)&uwTick', 'continue', 'delete',
                                  "break 'HAL_UART_Transmit.part.0.constprop.0.isra.0'", 'continue 25', 'stepi',
                                  'stepi', 'continue', 'detach')
                        self.assertIn('Hardware read watchpoint', out)
                        self.assertIn('Hardware access (read/write) watchpoint', out)
                    code, console = sim.finish()
                    stats = re.search(r'stats: simulated ([0-9.]+) s, (\d+) instructions', sim.stderr()).groups()
                with open(spi) as f:
                    return code, console, stats, f.read()
        plain = run(False)
        debugged = run(True)
        self.assertEqual(plain[0], 0)
        self.assertEqual(debugged[0], 0)
        self.assertEqual(debugged[1], plain[1], 'console bytes and their times')
        self.assertEqual(debugged[2], plain[2], 'simulated time and instruction count')
        self.assertEqual(debugged[3], plain[3], 'SPI frames and their times')

    def test_load_a_second_image_and_reset(self):
        second = os.path.join(IMAGES, 'systick_period.elf')
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '0') as sim:
            out = gdb(sim.port(), 'break main', 'continue', 'delete',
                      'file ' + second, 'load', 'monitor reset halt', 'p/x $pc',
                      'break *main', 'continue', 'p/x $pc', 'delete',
                      'monitor reset run', 'shell sleep 0.5', 'monitor halt', 'monitor time', 'x/wx &done', 'x/wx &ticks',
                      'shell sleep 0.3', 'monitor time', 'kill',
                      elf=FIRMWARE)
            code, console = sim.finish(timeout=10)
        symbols = subprocess.run(['arm-none-eabi-nm', second], capture_output=True, text=True).stdout
        second_main = int(re.search(r'(?m)^([0-9a-f]+) T main$', symbols).group(1), 16)
        self.assertIn('Loading section', out)
        self.assertEqual(value_after(out, '$2 ='), second_main, 'the new image runs to its own main\n' + out)
        self.assertRegex(out, r'<done>:\s+0x600dd0e5', 'the new image ran past its ten ticks after reset run\n' + out)
        self.assertGreaterEqual(value_after(out, '<ticks>:'), 10)
        held = re.findall(r'simulated time ([0-9.]+) s', out)
        self.assertEqual(len(held), 2, out)
        self.assertEqual(held[0], held[1], 'monitor halt holds the core: simulated time stands still')
        self.assertGreater(float(held[0]), 0)
        self.assertEqual(code, 137, 'killed by the debugger: 128 + SIGKILL, as a native process gdb kills')
        self.assertNotIn('Temperature', console, 'the sensor firmware never printed again')

    def test_fault_stops_at_the_faulting_instruction(self):
        image = os.path.join(IMAGES, 'fault.elf')  # its default: a read of an unmapped address
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '1', image=image) as sim:
            out = gdb(sim.port(), 'continue', 'x/i $pc', 'break HardFault_Handler', 'continue', 'x/wx &fault_count',
                      'detach', elf=image)
            code, _ = sim.finish()
        self.assertIn('Program received signal SIGSEGV', out)
        self.assertRegex(out, r'=> 0x[0-9a-f]+ <[^>]+>:\s+ldr', 'stopped on the load itself')
        self.assertRegex(out, r'Breakpoint 1, 0x[0-9a-f]+ in (HardFault|UsageFault)_Handler',
                         'continuing takes the fault')
        self.assertIn('stopped in the debugger', sim.stderr())
        self.assertEqual(code, 3, 'a fault of the core is a model error in the exit code')

    def test_kill_ends_a_run_without_end(self):
        with Boardsim('--gdb', '0', '--seconds', '0') as sim:
            gdb(sim.port(), 'kill')
            code, _ = sim.finish(timeout=10)
        self.assertEqual(code, 137, 'an interrupted run, not a passed one: 128 + SIGKILL')
        self.assertIn('killed by the debugger', sim.stderr())
        self.assertIn("interrupted by the debugger's kill", sim.stderr())


def rsp_frame(payload):
    return b'$%s#%02x' % (payload, sum(payload) % 256)


class RawClient:
    """A hand-driven protocol client; every receive has a deadline."""

    def __init__(self, port):
        self.s = socket.create_connection(('127.0.0.1', port), timeout=5)
        self.buf = b''

    def send(self, data):
        self.s.sendall(data)

    def expect(self, pattern, timeout=5):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.buf, re.S):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError('no %r from the server; got %r' % (pattern, self.buf))
            self.s.settimeout(left)
            chunk = self.s.recv(4096)
            if not chunk:
                raise AssertionError('server closed; got %r' % self.buf)
            self.buf += chunk
        m = re.search(pattern, self.buf, re.S)
        self.buf = self.buf[m.end():]
        return m

    def close(self):
        self.s.close()


class ProtocolRobustness(unittest.TestCase):
    def test_bad_input_second_client_interrupt_and_a_cut_packet(self):
        # Paced: unpaced, the ten seconds are over before the interrupt arrives.
        with Boardsim('--gdb', '0', '--seconds', '10', '--realtime=10') as sim:
            c = RawClient(sim.port())
            sim.wait_for('debugger attached')
            c.send(b'$g#00')
            c.expect(rb'^-')  # bad checksum: asked again
            c.send(b'hello' + rsp_frame(b'qSupported:swbreak+'))
            c.expect(rb'\+\$PacketSize=[0-9a-f]+;qXfer:features:read\+[^#]*#[0-9a-f]{2}')
            c.send(rsp_frame(b'm2,zz'))
            c.expect(rb'\+\$E01#')
            c.send(rsp_frame(b'qXfer:features:read:target.xml:0,fff'))
            m = c.expect(rb'\$l(.*?)#[0-9a-f]{2}')
            self.assertIn(b'org.gnu.gdb.arm.m-profile', m.group(1))
            self.assertIn(b'org.gnu.gdb.arm.vfp', m.group(1))
            second = socket.create_connection(('127.0.0.1', sim.port()), timeout=5)
            self.assertEqual(second.recv(10), b'', 'the second client is closed')
            second.close()
            sim.wait_for('second debugger tried to connect; refused')
            # Continue, then Ctrl-C: the core stops with SIGINT.
            c.send(rsp_frame(b'vCont;c'))
            c.expect(rb'^\+')
            time.sleep(0.1)
            c.send(b'\x03')
            c.expect(rb'\$S02#b5')
            c.send(rsp_frame(b'qRcmd,' + b'time'.hex().encode()))
            c.expect(rb'\$O[0-9a-f]+#[0-9a-f]{2}.*\$OK#9a')
            # A packet cut off by the client leaving: the run goes on to its end.
            c.send(b'$m20000000,')
            time.sleep(0.1)
            c.close()
            sim.wait_for('disconnected in the middle of a packet; the run goes on')
            code, console = sim.finish()
        self.assertEqual(code, 0)
        self.assertEqual(console.count('Data sent!'), 10)
        self.assertIn('outside any packet ignored', sim.stderr())
        self.assertIn('bad checksum', sim.stderr())

    def test_port_in_use_is_an_error(self):
        with socket.socket() as busy:
            busy.bind(('127.0.0.1', 0))
            busy.listen(1)
            r = subprocess.run([BOARDSIM, FIRMWARE, '--gdb', str(busy.getsockname()[1])],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn('cannot listen on 127.0.0.1', r.stderr)


class Console(unittest.TestCase):
    def pty_path(self, sim):
        return sim.wait_for(r'console on (/dev/pts/\d+)').group(1)

    def test_pyserial_reads_lines_and_typed_bytes_reach_the_receiver(self):
        try:
            import serial
        except ImportError:
            self.fail('pyserial is missing (Debian package python3-serial, installed by scripts/setup.sh)')
        with Boardsim('--console-pty', '--gdb', '0', '--seconds', '0') as sim:
            port = sim.port()
            with serial.Serial(self.pty_path(sim), 115200, timeout=5) as tty:
                # Whatever came before the port was opened may be gone; the loop prints a pass a second.
                lines = []
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not (
                        any(l.startswith(b'Temperature:') for l in lines) and b'Data sent!\r\n' in lines):
                    lines.append(tty.readline())
                tty.write(b'x')
                tty.flush()
                time.sleep(0.3)
            # USART2 ISR and RDR, read by the debugger without clearing RXNE.
            out = gdb(port, 'x/wx 0x4000441c', 'x/wx 0x40004424', 'x/wx 0x4000441c', 'kill')
            sim.finish(timeout=10)
        self.assertIn(b'Data sent!\r\n', lines)
        self.assertIn(b'Temperature:  *    23.4* degres\r\n', lines)
        isr = [int(v, 16) for v in re.findall(r'0x4000441c:\s+(0x[0-9a-f]+)', out)]
        rdr = value_after(out, '0x40004424:')
        self.assertEqual(len(isr), 2, out)
        self.assertTrue(isr[0] & (1 << 5) and isr[1] & (1 << 5), 'RXNE set, and still set after the reads')
        self.assertEqual(rdr, ord('x'))

    def test_typing_into_a_console_never_read_is_counted_not_an_error(self):
        # The firmware never reads its console: every character after the first overruns. That is
        # what the chip does (ORE set, reception goes on): a few lines of information, the rest
        # counted, and the run passes. Typing as fast as a program can, the terminal takes only
        # what boardsim keeps ahead of the USART, then makes the writer wait.
        with Boardsim('--console-pty', '--realtime', '--seconds', '2') as sim:
            fd = os.open(self.pty_path(sim), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                typed = 0
                deadline = time.monotonic() + 1.5
                while time.monotonic() < deadline:
                    try:
                        typed += os.write(fd, b'x' * 65536)
                    except BlockingIOError:
                        time.sleep(0.002)
                code, _ = sim.finish(timeout=20)
            finally:
                os.close(fd)
        self.assertLess(typed, 512 * 1024, 'the terminal took all that was written')
        err = sim.stderr()
        overruns = [l for l in err.splitlines() if 'receive overrun' in l]
        self.assertEqual(code, 0, err)
        self.assertNotIn('guest-error', err)
        self.assertEqual(len(overruns), 11, err)  # ten, then one saying the rest are counted
        summary = re.search(r'USART2 [^:]*: (\d+) further warnings were not reported one by one', err)
        self.assertTrue(summary, err)
        self.assertGreater(int(summary.group(1)), 1000, err)  # 115200 baud for most of 2 s

    @unittest.skipUnless(shutil.which('picocom'), 'picocom is not installed (scripts/setup.sh installs it)')
    def test_picocom_shows_the_console(self):
        with Boardsim('--console-pty', '--realtime', '--seconds', '0') as sim:
            path = self.pty_path(sim)
            # --exit-after keeps picocom from leaving at the end of its (empty) input.
            r = subprocess.run(['timeout', '2.5', 'picocom', '-q', '-b', '115200', '--exit-after', '2000', path],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
            sim.interrupt()
            code, _ = sim.finish(timeout=10)
        self.assertIn('Temperature:  *    23.4* degres', r.stdout)
        self.assertIn('Data sent!', r.stdout)
        self.assertEqual(code, 130, 'interrupted by Ctrl-C: 128 + SIGINT')


class Pacing(unittest.TestCase):
    def test_realtime_factor_holds_the_ratio(self):
        factor, seconds = 1.0, 2.0
        start = time.monotonic()
        r = subprocess.run([BOARDSIM, FIRMWARE, '--realtime=%g' % factor, '--seconds', str(seconds), '--stats'],
                           capture_output=True, text=True, timeout=30)
        wall = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stderr)
        # The run's own measure, from the first instruction on (loading the image is not paced).
        ratio = float(re.search(r'([0-9.]+) simulated s per wall s', r.stderr).group(1))
        # Never ahead of the clock; behind it only by what a busy machine's scheduling costs.
        self.assertLess(ratio, factor * 1.02, 'ran at %.3f simulated s per wall s' % ratio)
        # A loaded host may lag a little; a pacer that oversleeps would lag far more.
        self.assertGreater(ratio, factor * 0.8, 'ran at %.3f simulated s per wall s' % ratio)
        self.assertGreater(wall, seconds / factor, 'the process as a whole cannot be quicker than the paced run')


if __name__ == '__main__':
    unittest.main()
