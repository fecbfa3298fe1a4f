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
FIRMWARE_DEBUG = FIRMWARE.replace('sensor_node.elf', 'sensor_node_debug.elf')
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
    r = subprocess.run(args, capture_output=True, text=True, errors='replace', timeout=timeout)
    return r.stdout + r.stderr


def scenario_file(folder, name, steps):
    """A scenario named `name` with `steps` (YAML lines), written in `folder`; its path."""
    path = os.path.join(folder, name + '.yaml')
    with open(path, 'w') as f:
        f.write('name: %s\nversion: 1\nsteps:\n%s' % (name, ''.join('  - %s\n' % step for step in steps)))
    return path


def value_after(text, label):
    """The number gdb printed after `label` (hex or decimal)."""
    m = re.search(re.escape(label) + r'\s*(0x[0-9a-fA-F]+|\d+)', text)
    if not m:
        raise AssertionError('no %r in gdb output:\n%s' % (label, text))
    return int(m.group(1), 0)


# The send of a reading: the image keeps the driver's operations as functions of their own.
SEND_BREAK = 'break HAL_nRF24L01P_TransmitPacket'


@unittest.skipUnless(GDB, 'gdb-multiarch is not installed (scripts/setup.sh installs it)')
class Debugging(unittest.TestCase):
    def test_session_on_the_firmware(self):
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '2.5') as sim:
            out = gdb(sim.port(),
                      'info registers', 'break main', 'continue',
                      'echo @main\\n', 'info registers xpsr sp', 'p/x $xpsr', 'p/x $sp',
                      'info all-registers', 'p $s0',
                      SEND_BREAK, 'continue', 'echo @send\\n', 'x/s &TXData', 'monitor time',
                      'delete', 'watch uwTick', 'continue', 'delete',
                      'echo @tdr\\n', 'monitor reset halt', 'watch *(unsigned char*)0x40004428', 'continue', 'delete',
                      'monitor stats', 'detach')
            code, console = sim.finish()
        self.assertRegex(out, r'Breakpoint 1, main \(\) at .*main\.cpp:\d+')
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

    def test_source_level_session_on_the_default_image(self):
        # Names, types, source lines and a watchpoint on the default image, no casts; without
        # --seconds the run lasts until the debugger kills it.
        with Boardsim('--gdb', '0', '--gdb-wait') as sim:
            out = gdb(sim.port(),
                      'break HAL_nRF24L01P_TransmitPacket', 'continue',
                      'echo @types\\n', 'ptype uwTick', 'whatis myNRF', 'p myNRF.RF_Channel', 'p myNRF.Busy',
                      'echo @next\\n', 'next', 'next', 'echo @step\\n', 'step', 'bt 2',
                      'delete', 'echo @watch\\n', 'watch uwTick', 'continue', 'bt', 'p $xpsr & 0x1ff', 'delete',
                      'echo @list\\n', 'list HAL_nRF24L01P_TransmitPacket', 'kill')
            code, console = sim.finish(timeout=10)
        self.assertRegex(out, r'Breakpoint 1, HAL_nRF24L01P_TransmitPacket \(nRF=[^)]*<myNRF>, Data=[^)]*<TXData> '
                              r'"    23\.4"\) at \S*nRF24L01P\.cpp:(\d+)')
        stop_line = int(re.search(r'Breakpoint 1, HAL_nRF24L01P_TransmitPacket .* at \S*nRF24L01P\.cpp:(\d+)',
                                  out).group(1))
        types = out[out.index('@types'):out.index('@next')]
        self.assertIn('type = volatile unsigned long', types, 'ptype uwTick')
        self.assertIn('type = nRF24L01P', types, 'whatis myNRF')
        self.assertIn("= 85 'U'", types, 'the channel the radio is set to')
        self.assertRegex(types, r"= 0 '\\000'", 'Busy before the send')
        # next: two source lines of the function, further down; step: into a call by its name.
        nexts = [int(n) for n in re.findall(r'(?m)^(\d+)\t', out[out.index('@next'):out.index('@step')])]
        self.assertEqual(len(nexts), 2, out)
        self.assertTrue(stop_line < nexts[0] < nexts[1], (stop_line, nexts))
        self.assertNotIn('no line number information', out)
        stepped = out[out.index('@step'):out.index('@watch')]
        self.assertRegex(stepped, r'#0 .* at \S*nRF24L01P\.cpp:\d+\n#1 .*HAL_nRF24L01P_TransmitPacket', stepped)
        # The watchpoint stops in the tick's interrupt, right after the store: in HAL_IncTick, called
        # by SysTick_Handler (exception 15), with the count one up.
        watch = out[out.index('@watch'):out.index('@list')]
        old, new = value_after(watch, 'Old value ='), value_after(watch, 'New value =')
        self.assertEqual(new, old + 1)
        self.assertRegex(watch, r'#0 +(0x[0-9a-f]+ in )?HAL_IncTick \(\) at \S*stm32l4xx_hal\.cpp:\d+\n'
                                r'#1 +0x[0-9a-f]+ in SysTick_Handler \(\) at \S*stm32l4xx_it\.cpp:\d+\n#2 +<signal handler called>')
        self.assertRegex(watch, r'\$\d+ = 15\b', 'IPSR: SysTick')
        self.assertIn('HAL_nRF24L01P_TransmitPacket(nRF24L01P* nRF, uint8_t* Data)', out[out.index('@list'):])
        self.assertEqual(code, 137, 'killed by the debugger: an interrupted run\n' + sim.stderr())
        self.assertIn('killed by the debugger', sim.stderr())

    def test_debug_image_steps_through_every_source_line(self):
        # The -Og image keeps locals and the helpers the default image folds away.
        with Boardsim('--gdb', '0', '--gdb-wait', image=FIRMWARE_DEBUG) as sim:
            out = gdb(sim.port(), "break 'exchange'", 'continue', 'bt 3', 'info args', 'finish', 'kill',
                      elf=FIRMWARE_DEBUG)
            code, _ = sim.finish(timeout=10)
        self.assertRegex(out, r'Breakpoint 1, \(anonymous namespace\)::exchange \(nRF=\S* ?0x[0-9a-f]+ <myNRF>')
        self.assertRegex(out, r'#1 .*HAL_nRF24L01P_ReadRegister')
        self.assertRegex(out, r'(?m)^length = 2$', 'info args: the locals are kept')
        self.assertIn('Value returned is $1 = HAL_OK', out)
        self.assertEqual(code, 137, 'killed by the debugger: an interrupted run\n' + sim.stderr())

    def test_step_over_a_call(self):
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '1') as sim:
            port = sim.port()
            listing = gdb(port, 'break main', 'continue', 'x/80i $pc', 'detach')
        calls = re.findall(r'(0x[0-9a-f]+) <main\(\)\+\d+>:\s+bl\s', listing)
        self.assertTrue(calls, listing)
        call = int(calls[0], 16)
        after = int(re.search(r'0x%x <main\(\)\+\d+>:[^\n]*\n\s*(0x[0-9a-f]+)' % call, listing).group(1), 16)
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '1') as sim:
            # A hardware breakpoint (Z1) this time.
            out = gdb(sim.port(), 'hbreak *0x%x' % call, 'continue', 'nexti', 'p/x $pc', 'stepi', 'p/x $pc', 'detach')
            code, _ = sim.finish()
        self.assertIn('Hardware assisted breakpoint 1 at 0x%x' % call, out)
        self.assertRegex(out, r'Breakpoint 1, main \(\) at .*main\.cpp:\d+')
        self.assertEqual(value_after(out, '$1 ='), after, 'nexti runs the whole call and stops after it\n' + out)
        self.assertNotEqual(value_after(out, '$2 ='), after, 'stepi moves on one instruction')
        self.assertEqual(code, 0)

    def test_stops_and_continues_keep_the_run_exact(self):
        for timing in ('cycles', 'instructions'):
            with self.subTest(timing=timing):
                self.stops_and_continues_keep_the_run_exact(timing)

    def stops_and_continues_keep_the_run_exact(self, timing):
        def run(with_debugger):
            with tempfile.TemporaryDirectory() as d:
                spi = os.path.join(d, 'spi.log')
                args = ['--seconds', '2.2', '--timestamps', '--stats', '--spi-log', spi, '--timing', timing]
                with Boardsim(*(['--gdb', '0', '--gdb-wait'] if with_debugger else []), *args) as sim:
                    if with_debugger:
                        out = gdb(sim.port(), 'break main', SEND_BREAK, 'continue', 'continue', 'continue',
                                  'watch uwTick', 'continue', 'continue', 'delete',
                                  'rwatch *(unsigned*)0x4001300c', 'continue', 'delete',  # SPI1 DR read
                                  'awatch uwTick', 'continue', 'delete',
                                  'break HAL_UART_Transmit', 'continue 25', 'stepi',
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
        self.assertRegex(out, r'Breakpoint 1, (HardFault|UsageFault)_Handler \(\) at ',
                         'continuing takes the fault')
        self.assertIn('stopped in the debugger', sim.stderr())
        self.assertEqual(code, 3, 'a fault of the core is a model error in the exit code')

    def test_bkpt_halts_with_sigtrap_under_a_debugger(self):
        # Without --semihosting the image's BKPT 0xAB is a halting debug event: the core stops on
        # it, and stops there again until the debugger moves the PC past it.
        image = os.path.join(IMAGES, 'semihosting.elf')
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '1', image=image) as sim:
            out = gdb(sim.port(), 'continue', 'x/i $pc', 'p/x $pc', 'continue', 'p/x $pc', 'set $pc = $pc + 2',
                      'continue', 'p/x $pc', 'kill', elf=image)
            code, _ = sim.finish(timeout=10)
        self.assertEqual(out.count('Program received signal SIGTRAP'), 3, out)
        self.assertRegex(out, r'=> 0x[0-9a-f]+ <[^>]+>:\s+bkpt\s+0x00ab')
        first, again, moved = value_after(out, '$1 ='), value_after(out, '$2 ='), value_after(out, '$3 =')
        self.assertEqual(again, first, 'the same BKPT again')
        self.assertGreater(moved, first, 'the next BKPT')
        self.assertNotIn('HardFault', out)
        self.assertNotIn('fault:', sim.stderr())
        self.assertEqual(code, 137, 'killed by the debugger: an interrupted run\n' + sim.stderr())

    def test_memory_map_and_openocd_monitor_commands(self):
        with Boardsim('--gdb', '0', '--gdb-wait', '--json', '/dev/null') as sim:
            out = gdb(sim.port(), 'info mem', 'set debug remote 1', 'load', 'set debug remote 0', 'monitor reset halt',
                      'break main', 'continue', 'next', 'next', 'next',
                      'monitor mww 0x20000400 0x12345678', 'monitor mdw 0x20000400 2', 'x/wx 0x20000400',
                      'monitor reg pc', 'p/x $pc', 'monitor halt', 'monitor help',
                      # A write of reserved bits of SPI1 CR1: the debugger's doing, not the firmware's.
                      'monitor mww 0x40013000 0xffff0000', 'x/wx 0x08040000', 'kill')
            code, _ = sim.finish(timeout=10)
        regions = re.findall(r'(?m)^\d+\s+y\s+(0x[0-9a-f]+) (0x[0-9a-f]+) (\w+)', out)
        self.assertIn(('0x08000000', '0x08040000', 'flash'), regions, out)
        self.assertIn(('0x20000000', '0x2000c000', 'rw'), regions)
        self.assertIn(('0x10000000', '0x10004000', 'rw'), regions, 'SRAM2')
        self.assertIn(('0x40000000', '0x60000000', 'rw'), regions, 'the peripherals')
        self.assertIn('blocksize 0x800', out)
        # load programs flash as on the board: erase whole pages, write, done.
        for packet in ('vFlashErase:08000000,', 'vFlashWrite:8000000:', 'vFlashDone'):
            self.assertIn(packet, out)
        self.assertRegex(out, r'Breakpoint 1, main \(\)', 'the image loaded again runs')
        self.assertIn('0x20000400: 12345678 ', out)
        self.assertRegex(out, r'0x20000400:\s+0x12345678')
        pc = value_after(out, '$1 =')
        self.assertIn('pc (/32): 0x%08x' % pc, out)
        self.assertIn('target halted due to debug-request, current mode: Thread', out)
        self.assertIn('monitor reset [run|halt|init]', out)
        self.assertIn('Cannot access memory at address 0x8040000', out, 'outside the map')
        self.assertIn('by the debugger (guest-error for the firmware)', sim.stderr())
        self.assertEqual(code, 137, 'killed, and no error of the firmware\n' + sim.stderr())
        self.assertNotIn('guest-error', sim.stderr().replace('guest-error for the firmware', ''))

    def test_without_seconds_the_run_lasts_until_the_debugger_kills_it(self):
        with Boardsim('--gdb', '0') as sim:
            port = sim.port()
            time.sleep(0.5)  # far more than the 10 simulated seconds of a run without --gdb
            self.assertIsNone(sim.proc.poll(), 'the run ended by itself')
            out = gdb(port, 'monitor time', 'kill')
            code, console = sim.finish(timeout=10)
        self.assertGreater(float(re.search(r'simulated time ([0-9.]+) s', out).group(1)), 10.0)
        self.assertEqual(code, 137)
        self.assertIn('killed by the debugger', sim.stderr())
        self.assertGreater(console.count('Data sent!'), 10)

    def test_a_scenario_under_the_debugger_keeps_its_clock(self):
        with tempfile.TemporaryDirectory() as d:
            scenario = scenario_file(d, 'two', ['wait-serial: "Data sent!"', 'delay: 1500ms', 'wait-serial: "Data sent!"'])

            def run(with_debugger):
                junit = os.path.join(d, 'run%d.xml' % with_debugger)
                args = ['--scenario', scenario, '--junit', junit, '--quiet']
                with Boardsim(*(['--gdb', '0', '--gdb-wait'] if with_debugger else []), *args) as sim:
                    out = ''
                    if with_debugger:
                        out = gdb(sim.port(), 'break HAL_nRF24L01P_TransmitPacket', 'continue', 'shell sleep 0.3',
                                  'monitor time', 'continue', 'monitor time', 'delete', 'continue', timeout=30)
                    code, _ = sim.finish()
                with open(junit) as f:
                    return code, re.findall(r'time="([0-9.]+)"', f.read()), out
            plain = run(False)
            debugged = run(True)
        self.assertEqual(plain[0], 0)
        self.assertEqual(debugged[0], 0, debugged[2])
        self.assertEqual(debugged[1], plain[1], 'step times as without the debugger')
        held = [float(t) for t in re.findall(r'simulated time ([0-9.]+) s', debugged[2])]
        self.assertEqual(len(held), 2, debugged[2])
        self.assertTrue(0 < held[0] < 0.1 and 1.0 < held[1] < 1.1, held)
        self.assertIn('exited normally', debugged[2], 'the run ended with the scenario')

    def test_gdb_on_fail_holds_the_core_where_the_run_failed(self):
        with tempfile.TemporaryDirectory() as d:
            scenario = scenario_file(d, 'fails', ['wait-serial: "Data sent!"',
                                                  'wait-serial:\n      text: "never printed"\n      timeout: 1500ms'])
            with Boardsim('--scenario', scenario, '--gdb', '0', '--gdb-on-fail') as sim:
                port = sim.port()
                sim.wait_for('waiting for a debugger on 127\\.0\\.0\\.1:\\d+, the core held where the run failed')
                out = gdb(port, 'monitor time', 'p uwTick', 'bt 1', 'detach')
                code, _ = sim.finish(timeout=10)
        t = float(re.search(r'simulated time ([0-9.]+) s', out).group(1))
        self.assertAlmostEqual(t, 1.5, delta=0.1, msg='held at the failing step: the wait timed out at 1.5 s')
        self.assertAlmostEqual(value_after(out, '$1 ='), 1500, delta=100, msg='uwTick, in milliseconds')
        self.assertIn('the run failed at', sim.stderr())
        self.assertEqual(code, 42, 'the timeout is still the run\'s outcome')

    def test_kill_ends_a_run_without_end(self):
        with Boardsim('--gdb', '0', '--seconds', '0') as sim:
            gdb(sim.port(), 'kill')
            code, _ = sim.finish(timeout=10)
        self.assertEqual(code, 137, 'an interrupted run, not a passed one: 128 + SIGKILL')
        self.assertIn('killed by the debugger', sim.stderr())
        self.assertIn("interrupted by the debugger's kill", sim.stderr())


def rsp_frame(payload):
    return b'$%s#%02x' % (payload, sum(payload) % 256)

def gdb_script(folder, lines):
    """A gdb command file in `folder` (for loops, which -ex cannot hold); the command that runs it."""
    path = os.path.join(folder, 'commands.gdb')
    with open(path, 'w') as f:
        f.write(''.join(line + '\n' for line in lines))
    return 'source ' + path


@unittest.skipUnless(GDB, 'gdb-multiarch is not installed (scripts/setup.sh installs it)')
class ReverseDebugging(unittest.TestCase):
    """Going back by re-running from the snapshots the simulator takes while gdb is attached."""

    def test_reverse_stepi_leaves_the_radio_interrupt_for_the_thread_it_interrupted(self):
        with tempfile.TemporaryDirectory() as folder, Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '3') as sim:
            out = gdb(sim.port(), 'break HAL_nRF24L01P_IRQ_Handler', 'continue', 'echo @irq\n', 'monitor time',
                      'frame 2', 'p/x $pc', 'frame 0',
                      gdb_script(folder, ['set $n = 0',
                                          'while ($xpsr & 0x1ff) != 0 && $n < 500',
                                          '  reverse-stepi',
                                          '  set $n = $n + 1',
                                          'end']),
                      'echo @thread\n', 'p/x $pc', 'p/x $xpsr', 'p $n', 'monitor time',
                      'delete', 'stepi', 'echo @again\n', 'p/x $xpsr', 'p/x *(unsigned*)($sp + 24)',
                      'info symbol $pc', 'kill')
        at_irq = out[out.index('@irq'):out.index('@thread')]
        interrupted = value_after(at_irq, '$1 =')
        at_thread = out[out.index('@thread'):out.index('@again')]
        self.assertEqual(value_after(at_thread, '$3 =') & 0x1FF, 0, 'back in thread mode\n' + out)
        self.assertGreater(value_after(at_thread, '$4 ='), 0, 'stepped back at least once')
        self.assertNotEqual(value_after(at_thread, '$2 ='), interrupted, 'on the thread instruction run last')
        # The monitor's answers come on gdb's stderr, in order: at the interrupt, then back.
        t_irq, t_thread = [float(t) for t in re.findall(r'simulated time ([0-9.]+) s', out)]
        self.assertLess(t_thread, t_irq, 'the clock went back with the core')
        # One step forward runs that instruction and takes the radio's interrupt again (EXTI9_5,
        # exception 39) at its vector, with the same return address stacked.
        again = out[out.index('@again'):]
        self.assertEqual(value_after(again, '$5 =') & 0x1FF, 16 + 23, out)
        self.assertEqual(value_after(again, '$6 ='), interrupted, out)
        self.assertIn('EXTI9_5_IRQHandler in section .text', again)

    def test_reverse_continue_stops_at_the_store_that_set_busy(self):
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '3') as sim:
            out = gdb(sim.port(), 'break HAL_nRF24L01P_IRQ_Handler', 'continue', 'delete',
                      'echo @irq\n', 'p myNRF.Busy', 'watch myNRF.Busy', 'reverse-continue',
                      'echo @set\n', 'x/i $pc', 'info symbol $pc', 'p myNRF.Busy', 'delete', 'stepi',
                      'echo @after\n', 'p myNRF.Busy', 'kill')
        self.assertIn('$1 = 1', out[out.index('@irq'):], 'the send set Busy before the interrupt\n' + out)
        at_set = out[out.index('@set'):out.index('@after')]
        # Stopped on the store that wrote 1 (Busy 0 before it): going back, Busy went 1 -> 0.
        self.assertRegex(at_set, r'=> 0x[0-9a-f]+ <HAL_nRF24L01P_TransmitPacket[^>]*\+\d+>:\s+strb', out)
        self.assertIn('HAL_nRF24L01P_TransmitPacket', at_set)
        self.assertIn('$2 = 0', at_set)
        self.assertRegex(out, r'Old value = 1 .*\nNew value = 0 ')
        self.assertIn('$3 = 1', out[out.index('@after'):], 'the store runs forward again\n' + out)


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

    def test_bad_register_numbers_watch_ranges_flash_writes_naks_and_junk(self):
        with Boardsim('--gdb', '0', '--gdb-wait', '--seconds', '1') as sim:
            c = RawClient(sim.port())
            sim.wait_for('debugger attached')
            c.send(rsp_frame(b'p0'))
            r0 = c.expect(rb'\$([0-9a-f]{8})#').group(1)
            # A register number past 32 bits is no register, not r0.
            c.send(rsp_frame(b'P100000000=efbeadde'))
            c.expect(rb'\$E01#')
            c.send(rsp_frame(b'p100000000'))
            c.expect(rb'\$E01#')
            c.send(rsp_frame(b'p0'))
            self.assertEqual(c.expect(rb'\$([0-9a-f]{8})#').group(1), r0, 'r0 unchanged')
            # A watchpoint that wraps past the end of the address space is refused.
            c.send(rsp_frame(b'Z2,fffffffc,8'))
            c.expect(rb'\$E01#')
            # A write that runs off the end of flash writes nothing.
            c.send(rsp_frame(b'm0803fff8,8'))
            before = c.expect(rb'\$([0-9a-f]{16})#').group(1)
            c.send(rsp_frame(b'M0803fff8,10:' + b'00' * 16))
            c.expect(rb'\$E14#')
            c.send(rsp_frame(b'm0803fff8,8'))
            self.assertEqual(c.expect(rb'\$([0-9a-f]{16})#').group(1), before)
            # Junk a byte at a time: said once.
            for b in b'junk!' * 10:
                c.send(bytes([b]))
                time.sleep(0.002)
            c.send(rsp_frame(b'?'))
            c.expect(rb'\$S05#')
            # The same reply refused again and again: sent four times at most, then the client goes.
            c.send(b'-' * 50)
            sim.wait_for('refused the same reply 4 times; dropped it')
            code, _ = sim.finish()
        junk = [int(n) for n in re.findall(r'(\d+) (?:more )?byte\(s\) outside any packet ignored', sim.stderr())]
        self.assertEqual(len(junk), 2, 'said once, summed up when the client left\n' + sim.stderr())
        self.assertEqual(sum(junk), 50)
        self.assertEqual(code, 0)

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
