import { describe, expect, it } from 'vitest';
import { PRODUCTION_HOSTS, buildHosts } from '../../frontend/logic/tier';

describe('buildHosts', () => {
  const testHosts = { console: 'console.orbiline.test', api: 'api.orbiline.test', account: 'account.orbiline.test', download: 'download.orbiline.test' };

  it('takes the hosts the shell gave the page', () => {
    expect(buildHosts({ quorelBuildHosts: { ...testHosts, extra: 'x' } })).toEqual(testHosts);
  });

  it.each([
    ['no shell', {}],
    ['no scope', undefined],
    ['a host missing', { quorelBuildHosts: { ...testHosts, download: undefined } }],
    ['a host with a path', { quorelBuildHosts: { ...testHosts, api: 'api.orbiline.test/x' } }],
    ['a host with a port', { quorelBuildHosts: { ...testHosts, api: 'api.orbiline.test:8443' } }],
    ['an empty host', { quorelBuildHosts: { ...testHosts, console: '' } }],
    ['not an object', { quorelBuildHosts: 'api.orbiline.test' }],
  ])('falls back to the production placeholders: %s', (_what, scope) => {
    expect(buildHosts(scope)).toEqual(PRODUCTION_HOSTS);
  });
});
