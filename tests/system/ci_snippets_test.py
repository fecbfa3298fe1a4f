#!/usr/bin/env python3
"""The README's CI jobs (examples/ci) do what they say: their commands, run as the job runs them
in a checkout with the built image, write a JUnit file for each scenario where the jobs publish
from, and a failing scenario fails the job with its file still written.

Usage: ci_snippets_test.py SOURCE_DIR BOARDSIM FIRMWARE_ELF"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import yaml

BUILD = 'bash scripts/build.sh'  # what the suite itself has run to get here


def github_commands(job_file):
    """The run: commands of the job's steps and the paths it publishes from."""
    jobs = yaml.safe_load(open(job_file))['jobs']
    assert len(jobs) == 1, jobs
    steps = next(iter(jobs.values()))['steps']
    commands = [s['run'] for s in steps if 'run' in s]
    published = []
    for s in steps:
        uses = s.get('uses', '')
        if uses.startswith('actions/upload-artifact@'):
            assert s.get('if') == 'always()', 'results must be kept when a scenario fails'
            published.append(('folder', s['with']['path']))
        elif uses.startswith('mikepenz/action-junit-report@'):
            assert s.get('if') == 'always()', 'the report must be made when a scenario fails'
            published.append(('junit', s['with']['report_paths']))
    return commands, published


def gitlab_commands(job_file):
    jobs = yaml.safe_load(open(job_file))
    assert len(jobs) == 1, jobs
    job = next(iter(jobs.values()))
    artifacts = job['artifacts']
    assert artifacts.get('when') == 'always', 'results must be kept when a scenario fails'
    published = [('folder', p) for p in artifacts['paths']] + [('junit', artifacts['reports']['junit'])]
    return job['script'], published


def checkout(source, boardsim, elf, extra_scenario=None):
    """A folder laid out as the job's checkout after the build: the examples, and the image and
    boardsim where build.sh puts them."""
    work = tempfile.mkdtemp(prefix='ci_snippets_')
    shutil.copytree(os.path.join(source, 'examples'), os.path.join(work, 'examples'))
    for target, where in ((boardsim, 'build/host/sim/app/boardsim'), (elf, 'build/host/arm/firmware/sensor_node.elf')):
        os.makedirs(os.path.dirname(os.path.join(work, where)), exist_ok=True)
        os.symlink(os.path.abspath(target), os.path.join(work, where))
    if extra_scenario:
        with open(os.path.join(work, 'examples/scenarios/zz-planted.yaml'), 'w') as f:
            f.write(extra_scenario)
    return work


def run_job(name, commands, work):
    """Runs the commands as a CI shell does, stopping at the first that fails; its status."""
    assert commands and commands[0] == BUILD, f'{name}: the job builds first with {BUILD!r}, not {commands[:1]}'
    for c in commands[1:]:
        r = subprocess.run(['sh', '-e', '-c', c], cwd=work, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            return r.returncode, r.stderr
    return 0, ''


def junit_files(name, published, work):
    folders = [p for kind, p in published if kind == 'folder']
    patterns = [p for kind, p in published if kind == 'junit']
    assert folders and patterns, f'{name}: publishes {published}'
    files = sorted(glob.glob(os.path.join(work, patterns[0])))
    for f in files:
        assert any(os.path.abspath(f).startswith(os.path.abspath(os.path.join(work, d))) for d in folders), \
            f'{name}: {f} is reported but not kept'
    return files


def check(name, commands, published, source, boardsim, elf):
    scenarios = sorted(glob.glob(os.path.join(source, 'examples/scenarios/*.yaml')))
    assert scenarios
    # Every scenario of the project passes: one JUnit file each, no failure in any.
    work = checkout(source, boardsim, elf)
    status, err = run_job(name, commands, work)
    assert status == 0, f'{name}: the job failed: {err}'
    files = junit_files(name, published, work)
    assert [os.path.basename(f)[:-4] for f in files] == [os.path.basename(s)[:-5] for s in scenarios], \
        f'{name}: {files}'
    for f in files:
        suites = ET.parse(f).getroot()
        cases = suites.findall('.//testcase')
        assert cases, f'{name}: {f} has no test case'
        assert not suites.findall('.//failure') and not suites.findall('.//error'), f'{name}: {f} failed'
    shutil.rmtree(work)

    # A scenario that fails fails the job, after every scenario ran, its failure in its file.
    planted = 'name: "planted"\nversion: 1\nsteps:\n  - wait-serial: {text: "never printed", timeout: 200ms}\n'
    work = checkout(source, boardsim, elf, planted)
    status, _ = run_job(name, commands, work)
    assert status != 0, f'{name}: a failing scenario passed the job'
    files = junit_files(name, published, work)
    assert len(files) == len(scenarios) + 1, f'{name}: {files}'
    failed = [f for f in files if ET.parse(f).getroot().findall('.//failure')]
    assert [os.path.basename(f) for f in failed] == ['zz-planted.xml'], f'{name}: failures in {failed}'
    shutil.rmtree(work)


def main():
    source, boardsim, elf = sys.argv[1:4]
    jobs = {
        'GitHub Actions': github_commands(os.path.join(source, 'examples/ci/github-actions.yml')),
        'GitLab CI': gitlab_commands(os.path.join(source, 'examples/ci/gitlab-ci.yml')),
    }
    assert jobs['GitHub Actions'][0] == jobs['GitLab CI'][0], 'the two jobs run the same commands'
    for name, (commands, published) in jobs.items():
        check(name, commands, published, source, boardsim, elf)
        print(f'{name}: ok')


if __name__ == '__main__':
    main()
